/*
 * Implements TcpClient over non-blocking POSIX sockets. connect turns the host into addresses (a
 * literal directly, a name through getaddrinfo) and tries each with connect_one under one shared
 * deadline. send_all and read_some loop on send and recv, and when the socket would block they
 * wait in poll through wait_for. Failures come back as socket_error codes, never as raw errno. The
 * peer_closed_ flag set by read_some makes is_open close the socket on its next call.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/socket_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamping at 0 matters because a negative poll timeout would block without limit; an expired
// deadline instead makes poll return at once.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`. Returns 1 when ready, 0 on time-out, or minus a
// socket error code.
int wait_for(int fd, short events, Clock::time_point deadline) {
  // After EINTR the poll restarts with only the time still left, so a signal never stretches the
  // wait past the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms_left(deadline));
    if (r > 0)
      return 1;
    if (r == 0)
      return 0;
    // Negating keeps an error apart from the 1 and 0 results; callers negate it back.
    if (errno != EINTR)
      return -socket_error::from_errno(errno);
  }
}

// One non-blocking connect attempt. Returns the open descriptor, or -1 with `*code` set.
int connect_one(const addrinfo* ai, Clock::time_point deadline, int* code) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so the deadline bounds it;
  // the descriptor stays non-blocking for send_all and read_some.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *code = socket_error::from_errno(errno);
    return -1;
  }
  // An immediate success skips the wait and the descriptor is returned as it is.
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *code = socket_error::from_errno(errno);
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int w;
    // Each retry after EINTR recomputes the remaining time, so time spent before the signal still
    // counts.
    do {
      w = ::poll(&p, 1, ms_left(deadline));
    } while (w < 0 && errno == EINTR);
    if (w <= 0) {
      *code = w == 0 ? socket_error::kTimedOut : socket_error::from_errno(errno);
      ::close(fd);
      return -1;
    }
    // Writable without an error or hang-up flag means connected; only a flag needs the reason.
    int err = 0;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      socklen_t len = sizeof err;
      // If getsockopt itself fails, its own errno becomes the reported reason.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err != 0) {
      *code = socket_error::from_errno(err);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

TcpClient::~TcpClient() { close(); }

void TcpClient::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  // Clearing the flag lets a later connect start fresh.
  peer_closed_ = false;
}

bool TcpClient::is_open() {
  if (fd_ >= 0 && peer_closed_)
    close();
  return fd_ >= 0;
}

int TcpClient::connect(const std::string& host, int port, int timeout_ms) {
  close();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Brackets are stripped so "[::1]" parses as the IPv6 literal "::1".
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  // Checked before the uint16_t cast, which would otherwise wrap 65536 to 0.
  if (port < 0 || port > 65535)
    return socket_error::from_errno(EINVAL);

  // A literal address needs no resolver: getaddrinfo costs several system calls and a
  // process-wide lock on every connection even for "127.0.0.1".
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  addrinfo literal{};
  literal.ai_socktype = SOCK_STREAM;
  literal.ai_protocol = IPPROTO_TCP;
  if (::inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    literal.ai_family = AF_INET;
    literal.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    literal.ai_addrlen = sizeof v4;
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    literal.ai_family = AF_INET6;
    literal.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    literal.ai_addrlen = sizeof v6;
  }
  // ai_addr is set only when one of the inet_pton calls parsed the name, so this selects the
  // literal path.
  if (literal.ai_addr != nullptr) {
    // A zero or negative timeout_ms fails here before any socket is made.
    if (ms_left(deadline) == 0)
      return socket_error::kTimedOut;
    int code = 0;
    int fd = connect_one(&literal, deadline, &code);
    if (fd < 0)
      return code;
    fd_ = fd;
    return 0;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG limits results to address families that have a configured local address.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  // Retries without AI_ADDRCONFIG when the resolver rejects the flag, or when an empty name found
  // nothing under it.
  if (gai == EAI_BADFLAGS || (gai == EAI_NONAME && name.empty())) {
    hints.ai_flags = 0;
    gai = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  }
  if (gai != 0)
    return socket_error::from_gai(gai, errno);

  // An empty list leaves kHostNotFound. Otherwise the last failed address's error is returned,
  // e.g. if every address refuses, the result is 10061.
  int code = socket_error::kHostNotFound;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ms_left(deadline) == 0) {
      code = socket_error::kTimedOut;
      break;
    }
    // All attempts share one deadline, so a slow first address leaves less time for the next.
    int fd = connect_one(ai, deadline, &code);
    if (fd >= 0) {
      fd_ = fd;
      code = 0;
      break;
    }
  }
  ::freeaddrinfo(list);
  return code;
}

int TcpClient::send_all(std::string_view data, int timeout_ms) {
  if (fd_ < 0)
    return socket_error::kNotConnected;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Idle time-out: the limit restarts whenever the peer takes bytes.
      int w = wait_for(fd_, POLLOUT, Clock::now() + std::chrono::milliseconds(timeout_ms));
      if (w == 0)
        return socket_error::kTimedOut;
      if (w < 0)
        return -w;
      continue;
    }
    // A send that returns 0 for a nonempty buffer is reported as a broken pipe.
    return socket_error::from_errno(n < 0 ? errno : EPIPE);
  }
  return 0;
}

TcpClient::ReadResult TcpClient::read_some(char* buf, std::size_t n, int timeout_ms) {
  if (fd_ < 0 || peer_closed_)
    return {ReadStatus::kClosed};
  // Unlike send_all, the deadline is fixed once, so retries after EINTR or an empty wake-up share
  // the same limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0)
      return {ReadStatus::kData, static_cast<std::size_t>(r)};
    if (r == 0) {
      // Remembering the close makes later reads return kClosed without a system call, and lets
      // is_open close the socket.
      peer_closed_ = true;
      return {ReadStatus::kClosed};
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {ReadStatus::kError, 0, socket_error::from_errno(errno)};
    // After readiness the loop receives again rather than returning, so only recv decides between
    // data, close and error.
    int w = wait_for(fd_, POLLIN, deadline);
    if (w == 0)
      return {ReadStatus::kTimeout};
    if (w < 0)
      return {ReadStatus::kError, 0, -w};
  }
}
