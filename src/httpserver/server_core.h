#pragma once

// TDXServerCore: a TCP server on one port of one local IPv4 address. Connection threads accept
// on the listening socket themselves: each idle thread waits in its own epoll set for a
// connection (one thread is woken per connection) and for the wake-up descriptor (Stop and
// Suspend), accepts, calls OnNewConnect and then closes the connection. The listening socket
// hands a connection over once its first bytes have arrived, or after a second of silence.
// Threads are added while none is left waiting, up to ThreadCacheSize; one thread serves one
// connection at a time. At the limit nobody accepts, so further connections wait in the listen
// backlog until one ends.
//
// Thread safety: configure (setters, handlers) before Start. Start, Stop, set_suspend and the
// accessors may be called from any thread; handlers run on connection threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/locked.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/socket.h"

class TDXServerCore;
struct sockaddr_in;

// One accepted connection being served. Lives on the connection thread for the duration of the
// connection; a handler must not keep it after it returns.
class TDXClientThread {
 public:
  TDXClientThread(TDXServerCore& server, int fd, std::string peer_address, int peer_port);
  TDXClientThread(const TDXClientThread&) = delete;
  TDXClientThread& operator=(const TDXClientThread&) = delete;

  TDXSock Socket;
  TDXServerCore& server() const { return server_; }

 private:
  TDXServerCore& server_;
};

class TDXServerCore {
 public:
  using NewConnectHandler = std::function<void(TDXClientThread& client)>;
  using ListenerFailedHandler = std::function<void(int error_code)>;
  // Shows a message to the person running the program (title, text); the window replaces the
  // default, which writes "title: text" and a line end to standard error.
  using MessageHandler = std::function<void(const std::string& title, const std::string& text)>;

  // Block size of a connection's socket.
  static constexpr int kBlockSize = 16384;
  static constexpr int kListenBacklog = 100;

  TDXServerCore();
  // Stops the listener and waits until every connection thread has ended (connections being
  // served run to their end first).
  virtual ~TDXServerCore();
  TDXServerCore(const TDXServerCore&) = delete;
  TDXServerCore& operator=(const TDXServerCore&) = delete;

  // Local dotted IPv4 address to listen on; all addresses when shorter than 7 characters.
  void set_BindTo(std::string address) { bind_to_ = std::move(address); }
  const std::string& BindTo() const { return bind_to_; }
  // TCP port; 0 picks a free one (see BoundPort). Default 80.
  void set_ServerPort(int port) { server_port_ = port; }
  int ServerPort() const { return server_port_; }
  // Most connections served at once (default 200; the program sets 1000).
  void set_ThreadCacheSize(int limit) { thread_cache_size_ = limit; }
  int ThreadCacheSize() const { return thread_cache_size_; }

  // Called on the connection's thread for each accepted connection. Required before Start.
  NewConnectHandler OnNewConnect;
  // Called with the socket_error code when listening fails; unset: OnMessage shows
  // "Listener on port N" with the error text.
  ListenerFailedHandler OnListenerFailed;
  MessageHandler OnMessage;

  // Binds and listens, then starts the listener thread. Without OnNewConnect it shows
  // "Developer Trap #1!" and stays inactive. When listening fails the failure is reported
  // (OnListenerFailed or OnMessage) before Start returns; the server is then active but accepts
  // nothing (listening() false). Suspend is cleared. No effect when already active.
  void Start();
  // Ends the listener and closes the listening socket; returns once nothing more is accepted.
  // Connections being served run to their end. No effect when inactive.
  void Stop();
  bool IsActive() const { return active_.get(); }
  // True while a listening socket exists (Start succeeded and Stop not yet called).
  bool listening() const { return listen_fd_.load() >= 0; }
  // The port actually bound (useful after ServerPort 0); 0 when not listening.
  int BoundPort() const { return bound_port_.load(); }

  // While true (and active) no connection is accepted; they wait in the backlog.
  void set_suspend(bool on);
  bool Suspend() const { return suspend_.get(); }

  // Connections being served now; 0 when no listener has run.
  int ActiveConnections() const { return active_connections_.get(); }

 protected:
  // Stop, then waits until every connection thread has ended. A class whose members the handlers
  // use calls this first in its destructor. The server cannot be started again afterwards.
  void stop_and_wait();

 private:
  // A connection thread: accepts and serves one connection at a time while the server accepts.
  void worker_loop();
  // Starts one more connection thread; threads_ already counts it.
  void start_worker();
  void serve(int fd, const sockaddr_in& peer, int silent_before_ms);
  void report(const std::string& title, const std::string& text);
  // The wake-up descriptor stays readable from signal to drain, so every thread waiting for a
  // connection leaves its wait and looks at the state again.
  void signal_wake() REQUIRES(pool_mu_);
  void drain_wake() REQUIRES(pool_mu_);

  std::string bind_to_;
  int server_port_ = 80;
  int thread_cache_size_ = 200;

  LockedBool active_;
  LockedBool suspend_;
  LockedInt active_connections_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> bound_port_{0};
  int wake_fd_ = -1;  // eventfd; fixed from construction to destruction
  Mutex start_stop_mu_;  // serialises Start and Stop

  // Connection threads. "Accepting" threads are between a look at the state and the next one:
  // waiting for a connection or calling accept; the listening descriptor is closed only when
  // none is. Each Start begins a new generation with its own listening descriptor; a thread
  // that finds the generation changed sets up its wait again.
  Mutex pool_mu_;
  CondVar pool_cv_;  // suspension ended, accepting stopped, accepting_ or threads_ fell
  uint64_t generation_ GUARDED_BY(pool_mu_) = 0;
  bool accepting_open_ GUARDED_BY(pool_mu_) = false;  // the current generation may accept
  bool suspended_ GUARDED_BY(pool_mu_) = false;
  int limit_ GUARDED_BY(pool_mu_) = 200;  // ThreadCacheSize as copied by Start
  // How long the listening socket lets a silent connection wait before handing it over.
  int silent_before_ms_ GUARDED_BY(pool_mu_) = 0;
  int accepting_ GUARDED_BY(pool_mu_) = 0;
  int threads_ GUARDED_BY(pool_mu_) = 0;  // live connection threads of every generation
  // Read without the lock between accepts: set while suspended or stopping.
  std::atomic<bool> hold_accept_{false};
};
