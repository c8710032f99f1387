/*
 * Runs the scripted loopback server. The constructor binds a listener on a kernel-chosen port and
 * starts an acceptor thread. Each accepted connection gets a Connection record in conns_ and a
 * worker thread that runs serve() with that record's index. Workers update their record under mu_
 * and notify changed_, and received(), received_count() and wait_replied() wait on changed_ with
 * deadlines. One byte written by the destructor to the wake pipe makes every poll return, so all
 * threads leave their waits. The destructor then joins the acceptor before the workers.
 */
#include "httpclient/test_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// No single wait of a served connection lasts longer than this, whatever the peer does.
constexpr int kIdleLimitMs = 30000;

// Prints the failing call's errno text and aborts, for setup steps without which the backend
// cannot serve at all.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits for `events` on fd or for the wake pipe. 1 ready, 0 woken or idle limit reached.
int wait_fd(int fd, short events, int wake_fd) {
  for (;;) {
    // The wake pipe is never drained, so after the destructor's single write every later poll
    // finds it readable and returns 0 at once; that is how one byte stops every thread.
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, 2, kIdleLimitMs);
    if (r < 0 && errno == EINTR)
      continue;
    // A timeout (r == 0) and a poll error also return 0, so callers treat an idle peer like a
    // stopping backend. Error or hang-up flags on fd alone still return 1, and the following recv
    // or send reports them.
    if (r <= 0 || (p[1].revents & POLLIN))
      return 0;
    return 1;
  }
}

// Content-Length of a request header block, 0 when absent.
std::size_t content_length(const std::string& header) {
  // The whole block is lower-cased so the header name matches in any case.
  std::string lower(header);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading newline makes the name match only at the start of a header line.
  auto pos = lower.find("\ncontent-length:");
  if (pos == std::string::npos)
    return 0;
  // 16 skips "\ncontent-length:" (1 + 15 characters). strtoull skips the spaces after the colon
  // and stops at the CR; a value without digits gives 0.
  return std::strtoull(lower.c_str() + pos + 16, nullptr, 10);
}

}  // namespace

// Binding port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is
// closed before returning, so the caller can bind that port itself.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Builds both ends inside one process: connect to a listener with backlog 1, then accept the
// queued connection. connected_port is the client's local port, as the accepted peer address shows
// it. On any failure the client socket is closed and both descriptors stay -1; the listener is
// always closed.
LoopbackPair loopback_pair() {
  LoopbackPair pair;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0)
    return pair;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
      ::listen(listener, 1) == 0) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in peer{};
      len = sizeof peer;
      pair.accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
      if (pair.accepted >= 0) {
        pair.connected = client;
        pair.connected_port = ntohs(peer.sin_port);
      }
    }
    if (pair.connected < 0 && client >= 0)
      ::close(client);
  }
  ::close(listener);
  return pair;
}

// An empty list aborts because serve() picks scripts_[min(index, size - 1)]. The acceptor thread
// starts last, so every field it reads is already set.
TestBackend::TestBackend(std::vector<BackendScript> scripts) : scripts_(std::move(scripts)) {
  if (scripts_.empty())
    die("TestBackend needs a script");
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0)
    die("pipe2");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("bind");
  if (::listen(listen_fd_, 64) != 0)
    die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("getsockname");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestBackend::~TestBackend() {
  char c = 1;
  // A failed write is only reported; the joins below still run.
  if (::write(wake_pipe_[1], &c, 1) != 1)
    std::perror("wake");
  acceptor_.join();
  // The acceptor has stopped, so no worker is added any more.
  for (std::thread& t : workers_)
    t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string TestBackend::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestBackend::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // No timeout here: only a new connection or the destructor's wake byte ends the wait.
    int r = ::poll(p, 2, -1);  // the destructor always wakes this
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0 || (p[1].revents & POLLIN))
      return;
    // Accepted sockets are non-blocking, so serve() never blocks in recv or send and waits only in
    // wait_fd, where the wake pipe can reach it. A failed accept is skipped.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      continue;
    // The record is added under mu_ before the worker starts, so index equals accept order and
    // serve() always finds conns_[index].
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t index = conns_.size();
    conns_.push_back(std::make_unique<Connection>());
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
    changed_.notify_all();
  }
}

void TestBackend::serve(int fd, std::size_t index) {
  // Connections past the end of the list reuse the last script: with 3 scripts, connection 5 gets
  // scripts_[2].
  const BackendScript& script = scripts_[std::min(index, scripts_.size() - 1)];
  Connection* conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conns_[index].get();
  }
  std::string header;  // the request header as far as needed to find its end
  bool header_done = false;
  std::size_t body_left = 0;

  // Reads what is there; false when the peer closed, failed or the backend is stopping.
  auto read_more = [&]() -> bool {
    if (wait_fd(fd, POLLIN, wake_pipe_[0]) == 0)
      return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Poll reported readable but no data came; true makes the caller poll again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return true;
    if (n <= 0)
      return false;
    std::size_t got = static_cast<std::size_t>(n);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Every byte is counted; it is kept only when the script records.
      conn->count += got;
      if (script.record)
        conn->bytes.append(buf, got);
    }
    if (!header_done) {
      header.append(buf, std::min<std::size_t>(got, 1 << 20));
      auto end = header.find("\r\n\r\n");
      if (end != std::string::npos) {
        header_done = true;
        // Body bytes that arrived in the same read as the blank line count toward the body.
        // Example: a 40-byte header with "Content-Length: 10" and 4 body bytes behind it gives
        // body_in 4 and body_left 6.
        std::size_t body_in = header.size() - (end + 4);
        // end + 2 keeps the CR LF of the last header line, so its value ends where strtoull stops.
        std::size_t want = content_length(header.substr(0, end + 2));
        body_left = want > body_in ? want - body_in : 0;
      }
    } else {
      body_left = body_left > got ? body_left - got : 0;
    }
    return true;
  };

  bool open = true;
  if (script.read_request) {
    // Reads until the header is complete and body_left is 0, or until the peer closes, fails or
    // the backend stops.
    while (open && (!header_done || body_left > 0))
      open = read_more();
  }

  std::string_view reply = script.reply;
  while (!reply.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. Partial sends advance the view; a wake or idle limit while
    // blocked ends the loop with part of the reply unsent.
    ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n > 0) {
      reply.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (wait_fd(fd, POLLOUT, wake_pipe_[0]) == 0)
        break;
    } else {
      break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    // replied is true only when every reply byte went out.
    conn->replied = reply.empty();
    changed_.notify_all();
  }

  // Without reading: waits until the peer closes its side or the backend stops.
  auto wait_peer_gone = [&] { wait_fd(fd, POLLRDHUP, wake_pipe_[0]); };

  auto mark_done = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    conn->done = true;
    changed_.notify_all();
  };

  switch (script.after) {
    case BackendScript::After::kReset: {
      // Linger on with a zero timeout makes the close at the end send a reset instead of an
      // orderly end.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      mark_done();
      break;
    }
    case BackendScript::After::kClose:
      // Half-close, then keep reading until the peer closes: closing with unread bytes would
      // send a reset instead of the orderly end the script asks for.
      ::shutdown(fd, SHUT_WR);
      // done is set right after the half-close here, so a waiting received() may return before the
      // bytes read afterwards.
      mark_done();
      if (!script.read_request)
        wait_peer_gone();
      while (open && script.read_request)
        open = read_more();
      break;
    case BackendScript::After::kStall:
      if (!script.read_request)
        wait_peer_gone();
      while (open && script.read_request)
        open = read_more();
      mark_done();
      break;
  }
  ::close(fd);
}

bool TestBackend::wait_done(std::size_t index, std::chrono::milliseconds deadline,
                            std::unique_lock<std::mutex>& lock) {
  // The predicate is also false for a connection not yet accepted, so a test may wait on a future
  // index.
  return changed_.wait_for(lock, deadline,
                           [&] { return index < conns_.size() && conns_[index]->done; });
}

std::string TestBackend::received(std::size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait's result is ignored: at the deadline whatever has been recorded so far is returned.
  wait_done(index, deadline, lock);
  // An index that was never accepted gives an empty string.
  return index < conns_.size() ? conns_[index]->bytes : std::string();
}

std::size_t TestBackend::received_count(std::size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  wait_done(index, deadline, lock);
  return index < conns_.size() ? conns_[index]->count : 0;
}

bool TestBackend::wait_replied(std::size_t index, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Uses the same condition variable as wait_done; serve() notifies it after setting replied.
  return changed_.wait_for(lock, deadline,
                           [&] { return index < conns_.size() && conns_[index]->replied; });
}

std::size_t TestBackend::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}
