#include "httpserver/server_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/socket_error.h"

namespace {

// An idle connection thread ends after this long without a connection, unless no other thread
// is left waiting for one.
constexpr int kIdleThreadLifeMs = 60000;
// The listening socket hands a connection over only once its first bytes have arrived, or, for
// a connection that stays silent, once this many seconds have passed (the kernel then hands it
// over when its handshake is retried, at one second on a fast link).
constexpr int kDeferAcceptSeconds = 1;
// After accept fails for lack of descriptors or memory, a thread leaves the listening socket
// alone this long (still woken at once by Stop and Suspend) instead of spinning on it.
constexpr int kAcceptBackoffMs = 100;

// What one connection thread waits on between connections: the listening socket, registered
// exclusively so that a new connection wakes one waiting thread rather than all of them, and
// the wake-up descriptor, which wakes every one. Without an epoll set (descriptors exhausted)
// poll() does the same, waking every waiting thread per connection.
class AcceptWait {
 public:
  enum class Result { kReady, kWake, kTimeout };

  AcceptWait(int listen_fd, int wake_fd) : listen_fd_(listen_fd), wake_fd_(wake_fd) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return;
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen_event.data.fd = listen_fd;
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_fd;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd, &listen_event) != 0 ||
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
      close(ep_);
      ep_ = -1;
    }
  }
  ~AcceptWait() {
    if (ep_ >= 0) close(ep_);
  }
  AcceptWait(const AcceptWait&) = delete;
  AcceptWait& operator=(const AcceptWait&) = delete;

  // Waits up to `timeout_ms` for a pending connection (when `listen`) or a wake-up. A wake-up,
  // or an interrupted wait, reports kWake so that the caller looks at the state again.
  Result wait(int timeout_ms, bool listen) {
    if (ep_ >= 0 && listen) {
      epoll_event events[2];
      int n = epoll_wait(ep_, events, 2, timeout_ms);
      if (n < 0) return Result::kWake;
      if (n == 0) return Result::kTimeout;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_fd_) return Result::kWake;
      }
      return Result::kReady;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int n = poll(fds, listen ? 2 : 1, timeout_ms);
    if (n < 0 || (fds[0].revents & POLLIN)) return Result::kWake;
    return n == 0 ? Result::kTimeout : Result::kReady;
  }

 private:
  const int listen_fd_;
  const int wake_fd_;
  int ep_ = -1;
};

}  // namespace

TDXClientThread::TDXClientThread(TDXServerCore& server, int fd, std::string peer_address,
                                 int peer_port)
    : Socket(fd, std::move(peer_address), peer_port, /*nonblocking=*/true), server_(server) {
  Socket.set_block_size(TDXServerCore::kBlockSize);
}

TDXServerCore::TDXServerCore() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TDXServerCore::~TDXServerCore() {
  stop_and_wait();
  close(wake_fd_);
}

void TDXServerCore::stop_and_wait() {
  Stop();
  MutexLock lock(pool_mu_);
  while (threads_ != 0) pool_cv_.wait(pool_mu_);
}

void TDXServerCore::report(const std::string& title, const std::string& text) {
  if (OnMessage) {
    OnMessage(title, text);
  } else {
    std::cerr << title << ": " << text << std::endl;
  }
}

void TDXServerCore::signal_wake() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;  // a full counter is readable as well
}

void TDXServerCore::drain_wake() {
  uint64_t drained;
  while (read(wake_fd_, &drained, sizeof drained) > 0) {
  }
}

void TDXServerCore::Start() {
  MutexLock guard(start_stop_mu_);
  if (active_.get()) return;
  if (!OnNewConnect) {
    report("Developer Trap #1!", "You must specify a OnNewConnect Event!");
    return;
  }
  active_.set(true);
  suspend_.set(false);

  auto fail = [this](int fd, int err) {
    if (fd >= 0) close(fd);
    int code = socket_error::from_errno(err);
    if (OnListenerFailed) {
      OnListenerFailed(code);
    } else {
      report("Listener on port " + std::to_string(server_port_), socket_error::text(code));
    }
  };

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1, errno);
  int on = 1;
  // A restarted program must be able to bind while old connections sit in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_port_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind_to_.size() >= 7 && inet_pton(AF_INET, bind_to_.c_str(), &addr.sin_addr) != 1) {
    return fail(fd, EADDRNOTAVAIL);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fd, errno);
  if (listen(fd, kListenBacklog) != 0) return fail(fd, errno);
  // A connection and its request then wake a connection thread once instead of twice: accepted
  // before the request arrives, the thread would go to sleep again at once to wait for it.
  int defer = kDeferAcceptSeconds;
  const bool deferred =
      setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer) == 0;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port_.store(ntohs(bound.sin_port));
  listen_fd_.store(fd);

  bool start_one = false;
  {
    MutexLock lock(pool_mu_);
    ++generation_;
    accepting_open_ = true;
    suspended_ = false;
    hold_accept_.store(false);
    limit_ = thread_cache_size_;
    silent_before_ms_ = deferred ? kDeferAcceptSeconds * 1000 : 0;
    // Threads still serving connections of an earlier start join this one when they are done.
    if (threads_ < limit_) {
      ++threads_;
      start_one = true;
    }
  }
  if (start_one) start_worker();
}

void TDXServerCore::Stop() {
  MutexLock guard(start_stop_mu_);
  if (!active_.get()) return;
  active_.set(false);
  {
    MutexLock lock(pool_mu_);
    accepting_open_ = false;
    hold_accept_.store(true);
    signal_wake();
    pool_cv_.notify_all();
    // Once no thread is accepting, none will again, and the descriptor can be closed without
    // a late accept reaching a number the system has given to another file.
    while (accepting_ != 0) pool_cv_.wait(pool_mu_);
    drain_wake();
  }
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) close(fd);
  bound_port_.store(0);
}

void TDXServerCore::set_suspend(bool on) {
  if (!active_.get()) return;
  suspend_.set(on);
  MutexLock lock(pool_mu_);
  if (!accepting_open_ || suspended_ == on) return;
  suspended_ = on;
  hold_accept_.store(on);
  if (on) {
    signal_wake();  // waiting threads leave their wait and park until the suspension ends
  } else {
    drain_wake();
    pool_cv_.notify_all();
  }
}

void TDXServerCore::start_worker() {
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the threads there are go on accepting.
    MutexLock lock(pool_mu_);
    --threads_;
    pool_cv_.notify_all();
  }
}

void TDXServerCore::worker_loop() {
  std::optional<AcceptWait> waiter;
  uint64_t generation = 0;
  int listen_fd = -1;
  int silent_before_ms = 0;
  for (;;) {
    {
      MutexLock lock(pool_mu_);
      while (accepting_open_ && suspended_) pool_cv_.wait(pool_mu_);
      if (!accepting_open_) break;
      if (generation != generation_) {
        generation = generation_;
        listen_fd = listen_fd_.load();
        silent_before_ms = silent_before_ms_;
        waiter.reset();
      }
      ++accepting_;
    }
    // Counted as accepting, so the listening descriptor stays open until this thread reports back.
    if (!waiter) waiter.emplace(listen_fd, wake_fd_);

    int fd = -1;
    sockaddr_in peer{};
    bool expired = false;
    while (!hold_accept_.load()) {
      socklen_t len = sizeof peer;
      fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) break;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        waiter->wait(kAcceptBackoffMs, /*listen=*/false);
        break;
      }
      AcceptWait::Result r = waiter->wait(kIdleThreadLifeMs, /*listen=*/true);
      if (r == AcceptWait::Result::kWake) break;
      if (r == AcceptWait::Result::kTimeout) {
        expired = true;
        break;
      }
    }

    bool add_thread = false;
    {
      MutexLock lock(pool_mu_);
      --accepting_;
      if (accepting_ == 0) pool_cv_.notify_all();  // Stop may be waiting for this
      if (fd < 0) {
        if (expired && accepting_ > 0) break;  // others are waiting: this thread ends
        continue;
      }
      // The last waiting thread took this connection: add one to wait for the next.
      if (accepting_ == 0 && accepting_open_ && threads_ < limit_) {
        ++threads_;
        add_thread = true;
      }
    }
    active_connections_.increment();
    if (add_thread) start_worker();
    serve(fd, peer, silent_before_ms);
  }
  waiter.reset();
  MutexLock lock(pool_mu_);
  --threads_;
  pool_cv_.notify_all();
}

void TDXServerCore::serve(int fd, const sockaddr_in& peer, int silent_before_ms) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  {
    TDXClientThread client(*this, fd, text, ntohs(peer.sin_port));
    // Handed over without input, a connection has been silent for the whole deferral, which
    // counts towards its first read's time-out: a silent client is closed as long after
    // connecting as without the deferral.
    client.Socket.set_silent_before_ms(silent_before_ms);
    try {
      OnNewConnect(client);
    } catch (...) {
      // A failing handler ends its connection only; the server goes on.
    }
  }  // the client's socket closes here, gracefully
  active_connections_.decrement();
}
