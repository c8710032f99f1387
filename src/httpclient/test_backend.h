#pragma once

// TestBackend: a scripted web server for tests. It listens on 127.0.0.1 on a free port and
// serves each accepted connection with the next script of its list (the last one repeats): read
// the request (header up to the empty line, then as many body bytes as its Content-Length says),
// write the scripted reply bytes, then close, reset, or stall until the peer closes or the
// backend is destroyed. Everything a connection receives is recorded, byte for byte.
//
// Every wait has a deadline; the destructor wakes and joins all threads, so a test never hangs
// on a backend. Thread safety: all methods may be called from the test thread while connections
// are served.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP port of 127.0.0.1 that was free a moment ago; 0 when none could be had.
int free_loopback_port();

// The two ends of one fresh loopback TCP connection: `accepted` as a server accepted it,
// `connected` as the client holds it, and the client's port. Both -1 when it could not be made.
struct LoopbackPair {
  int accepted = -1;
  int connected = -1;
  int connected_port = 0;
};
LoopbackPair loopback_pair();

struct BackendScript {
  enum class After {
    kClose,  // orderly close right after the reply
    kReset,  // close with a TCP reset (SO_LINGER 0) after the reply
    kStall,  // keep the connection open, go on recording, until the peer closes
  };
  std::string reply;  // bytes written once the request is in
  After after = After::kClose;
  bool read_request = true;  // false: reply at once and never read (the peer's sends back up)
  bool record = true;        // false: count the received bytes but do not keep them
};

class TestBackend {
 public:
  // Starts listening at once; aborts the test process if no socket can be had.
  explicit TestBackend(std::vector<BackendScript> scripts);
  explicit TestBackend(BackendScript script)
      : TestBackend(std::vector<BackendScript>{std::move(script)}) {}
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;

  // Bytes connection `index` (0 = first accepted) received, once that connection has been
  // served (reply written and, for kStall, the peer gone) or the deadline passed. Empty when the
  // connection never came.
  std::string received(std::size_t index = 0,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Number of bytes connection `index` received, with the same wait as received().
  std::size_t received_count(std::size_t index = 0,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Connections accepted so far.
  std::size_t connections();
  // Waits until connection `index` has written its whole scripted reply; false when the deadline
  // passed first. A test that stops the backend early must wait for this, or the backend may stop
  // before it has read the request and close with the request unread (a reset, not an end).
  bool wait_replied(std::size_t index = 0,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  struct Connection {
    std::string bytes;
    std::size_t count = 0;
    bool replied = false;
    bool done = false;
  };

  void accept_loop();
  void serve(int fd, std::size_t index);
  bool wait_done(std::size_t index, std::chrono::milliseconds deadline,
                 std::unique_lock<std::mutex>& lock);

  const std::vector<BackendScript> scripts_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once by the destructor to wake every poll
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> conns_;  // guarded by mu_
  std::vector<std::thread> workers_;                // guarded by mu_
  std::thread acceptor_;
};
