#include "httpserver/server_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>

#include "platform/socket_error.h"

namespace {

// An idle pool thread ends after this long without a connection.
constexpr auto kIdleThreadLife = std::chrono::seconds(60);
// After accept fails for lack of descriptors or memory, the listener leaves the listening socket
// alone this long (still woken at once by Stop) instead of spinning on it.
constexpr int kAcceptBackoffMs = 100;

}  // namespace

// An idle connection thread's mailbox. Lives on the thread's stack; listed in idle_ only while
// the thread waits on it.
struct TDXServerCore::Worker {
  std::mutex mu;
  std::condition_variable cv;
  bool has_job = false;  // guarded by mu
  bool quit = false;     // guarded by mu
  Pending job;           // guarded by mu
};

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
  closing_ = true;
  for (Worker* w : idle_) {
    {
      std::lock_guard<std::mutex> wl(w->mu);
      w->quit = true;
    }
    w->cv.notify_one();
  }
  idle_.clear();
  while (threads_ != 0) pool_empty_cv_.wait(pool_mu_);
}

void TDXServerCore::report(const std::string& title, const std::string& text) {
  if (OnMessage) {
    OnMessage(title, text);
  } else {
    std::cerr << title << ": " << text << std::endl;
  }
}

void TDXServerCore::wake_listener() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;  // a full counter already wakes the listener
}

void TDXServerCore::Start() {
  std::lock_guard<std::mutex> guard(start_stop_mu_);
  if (active_.get()) return;
  if (!OnNewConnect) {
    report("Developer Trap #1!", "You must specify a OnNewConnect Event!");
    return;
  }
  active_.set(true);
  suspend_.set(false);
  limit_ = thread_cache_size_;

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
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port_.store(ntohs(bound.sin_port));
  listen_fd_.store(fd);
  stop_listener_.store(false);
  listener_ = std::thread([this] { listener_loop(); });
}

void TDXServerCore::Stop() {
  std::lock_guard<std::mutex> guard(start_stop_mu_);
  if (!active_.get()) return;
  active_.set(false);
  if (listener_.joinable()) {
    stop_listener_.store(true);
    wake_listener();
    listener_.join();
  }
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) close(fd);
  bound_port_.store(0);
  // Leave no stale wake-up for the next Start.
  uint64_t drained;
  while (read(wake_fd_, &drained, sizeof drained) > 0) {
  }
}

void TDXServerCore::set_suspend(bool on) {
  if (!active_.get()) return;
  suspend_.set(on);
  wake_listener();
}

void TDXServerCore::listener_loop() {
  const int lfd = listen_fd_.load();
  bool backoff = false;
  while (!stop_listener_.load()) {
    bool accepting = !backoff && !suspend_.get() && active_connections_.get() < limit_;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {lfd, POLLIN, 0}};
    int n = poll(fds, accepting ? 2 : 1, backoff ? kAcceptBackoffMs : -1);
    backoff = false;
    if (n < 0 && errno != EINTR) {
      backoff = true;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t drained;
      while (read(wake_fd_, &drained, sizeof drained) > 0) {
      }
      continue;  // re-read stop, suspend and the connection count
    }
    if (!accepting || !(fds[1].revents & POLLIN)) continue;
    // Take everything pending, up to the limit.
    while (!stop_listener_.load() && !suspend_.get() && active_connections_.get() < limit_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          backoff = true;
        }
        break;  // EAGAIN: nothing more pending; other errors: the client already gave up
      }
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      active_connections_.increment();
      dispatch(Pending{fd, text, ntohs(peer.sin_port)});
    }
  }
}

void TDXServerCore::dispatch(Pending connection) {
  Worker* w = nullptr;
  {
    MutexLock lock(pool_mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    } else {
      ++threads_;
    }
  }
  if (w != nullptr) {
    {
      std::lock_guard<std::mutex> wl(w->mu);
      w->job = std::move(connection);
      w->has_job = true;
    }
    w->cv.notify_one();
    return;
  }
  try {
    std::thread([this, c = std::move(connection)]() mutable { worker_loop(std::move(c)); })
        .detach();
  } catch (const std::system_error&) {
    // No thread to be had: the connection is dropped, the count stays right.
    close(connection.fd);
    {
      MutexLock lock(pool_mu_);
      --threads_;
      pool_empty_cv_.notify_all();
    }
    if (active_connections_.decrement() == limit_ - 1) wake_listener();
  }
}

void TDXServerCore::serve(Pending& connection) {
  {
    TDXClientThread client(*this, connection.fd, std::move(connection.peer_address),
                           connection.peer_port);
    try {
      OnNewConnect(client);
    } catch (...) {
      // A failing handler ends its connection only; the server goes on.
    }
  }  // the client's socket closes here, gracefully
  if (active_connections_.decrement() == limit_ - 1) wake_listener();
}

void TDXServerCore::worker_loop(Pending first) {
  Worker self;
  Pending job = std::move(first);
  for (;;) {
    serve(job);
    {
      MutexLock lock(pool_mu_);
      if (closing_) break;
      idle_.push_back(&self);
    }
    std::unique_lock<std::mutex> wl(self.mu);
    if (!self.cv.wait_for(wl, kIdleThreadLife, [&] { return self.has_job || self.quit; })) {
      wl.unlock();
      {
        MutexLock lock(pool_mu_);
        auto it = std::find(idle_.begin(), idle_.end(), &self);
        if (it != idle_.end()) {  // nobody chose this thread: it ends
          idle_.erase(it);
          --threads_;
          pool_empty_cv_.notify_all();
          return;
        }
      }
      // A dispatcher or the shutdown chose this thread just now: its message is on the way.
      wl.lock();
      self.cv.wait(wl, [&] { return self.has_job || self.quit; });
    }
    if (self.quit) break;
    job = std::move(self.job);
    self.has_job = false;
  }
  MutexLock lock(pool_mu_);
  --threads_;
  pool_empty_cv_.notify_all();
}
