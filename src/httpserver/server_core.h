#pragma once

// TDXServerCore: a TCP server on one port of one local IPv4 address. A listener thread waits in
// poll() on the listening socket and a wake-up descriptor (for Stop and Suspend) and hands each
// accepted connection to a connection thread, which calls OnNewConnect and then closes the
// connection. Connection threads come from a pool that grows up to ThreadCacheSize; one thread
// serves one connection at a time. At the limit the listener stops accepting, so further
// connections wait in the listen backlog until one ends.
//
// Thread safety: configure (setters, handlers) before Start. Start, Stop, set_suspend and the
// accessors may be called from any thread; handlers run on connection threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/locked.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/socket.h"

class TDXServerCore;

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
  struct Pending {
    int fd = -1;
    std::string peer_address;
    int peer_port = 0;
  };

  void listener_loop();
  void wake_listener();
  // Hands an accepted connection to an idle pool thread or a new one.
  void dispatch(Pending connection);
  void worker_loop(Pending first);
  void serve(Pending& connection);
  void report(const std::string& title, const std::string& text);

  std::string bind_to_;
  int server_port_ = 80;
  int thread_cache_size_ = 200;

  LockedBool active_;
  LockedBool suspend_;
  LockedInt active_connections_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> bound_port_{0};
  std::atomic<bool> stop_listener_{false};
  int wake_fd_ = -1;   // eventfd; fixed from construction to destruction
  std::atomic<int> limit_{200};  // ThreadCacheSize as copied by Start
  std::mutex start_stop_mu_;  // serialises Start and Stop
  std::thread listener_;

  // Connection thread pool. An idle thread waits on its own Worker for the next connection, so
  // handing one over wakes exactly that thread.
  struct Worker;
  Mutex pool_mu_;
  CondVar pool_empty_cv_;
  std::vector<Worker*> idle_ GUARDED_BY(pool_mu_);  // most recently idle last
  int threads_ GUARDED_BY(pool_mu_) = 0;            // live worker threads
  bool closing_ GUARDED_BY(pool_mu_) = false;
};
