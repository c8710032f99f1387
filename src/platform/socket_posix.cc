#include "platform/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/socket_error.h"

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

TDXSock::TDXSock() = default;

TDXSock::TDXSock(int fd, std::string peer_address, int peer_port, bool nonblocking)
    : fd_(fd), peer_address_(std::move(peer_address)), peer_port_(peer_port) {
  if (fd_ >= 0 && !nonblocking) {
    int flags = fcntl(fd_, F_GETFL, 0);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

TDXSock::~TDXSock() { Close(); }

void TDXSock::set_block_size(int bytes) { block_size_ = std::max(1, bytes); }

bool TDXSock::wait_for(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  for (;;) {
    int n = poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) {
      last_error_ = socket_error::kTimedOut;
      return false;
    }
    if (errno != EINTR) {
      last_error_ = socket_error::from_errno(errno);
      return false;
    }
  }
}

int TDXSock::Read(char* buffer, int max) { return ReadWithin(buffer, max, timeout_ms_); }

int TDXSock::ReadWithin(char* buffer, int max, int timeout_ms) {
  if (fd_ < 0) {
    dropped_ = true;
    last_error_ = socket_error::kNotConnected;
    return -1;
  }
  if (max <= 0) return 0;
  const int silent_before = std::exchange(silent_before_ms_, 0);
  // Try first: when the bytes are already there a receive costs one call.
  for (;;) {
    ssize_t n = recv(fd_, buffer, static_cast<size_t>(max), 0);
    if (n > 0) {
      dropped_ = false;
      return static_cast<int>(n);
    }
    if (n == 0) {
      dropped_ = true;
      peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      last_error_ = socket_error::from_errno(errno);
      dropped_ = true;
      return -1;
    }
    if (silent_before > 0 && timeout_ms > 0) timeout_ms = std::max(0, timeout_ms - silent_before);
    if (timeout_ms <= 0) {
      last_error_ = socket_error::kTimedOut;
      dropped_ = true;
      return -1;
    }
    if (!wait_for(POLLIN, timeout_ms)) {
      dropped_ = true;
      return -1;
    }
    // Readable: the next receive returns at once; should it still find nothing, the wait was
    // spent and it ends as a time-out.
    timeout_ms = 0;
  }
}

bool TDXSock::ReadToStream(std::string& stream, int milliseconds) {
  last_error_ = 0;
  dropped_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  const size_t start = stream.size();
  std::vector<char> block(static_cast<size_t>(block_size_));
  for (;;) {
    if (last_error_ != 0 && last_error_ != socket_error::kTimedOut) break;
    int left = ms_left(deadline);
    // The first block may wait the whole slice; later ones only take what is already there.
    int n = ReadWithin(block.data(), block_size_, stream.size() == start ? left : 0);
    if (n <= 0) break;
    stream.append(block.data(), static_cast<size_t>(n));
    if (n < block_size_ || left == 0) break;
  }
  return fd_ >= 0 && (last_error_ == 0 || last_error_ == socket_error::kTimedOut) &&
         stream.size() > start;
}

int TDXSock::Write(const char* buffer, int count) { return write_flags(buffer, count, 0); }

int TDXSock::WriteLast(std::string_view text) {
  return write_flags(text.data(), static_cast<int>(text.size()), MSG_MORE);
}

int TDXSock::write_flags(const char* buffer, int count, int flags) {
  int sent = 0;
  while (sent < count && fd_ >= 0) {
    ssize_t n = send(fd_, buffer + sent, static_cast<size_t>(count - sent), MSG_NOSIGNAL | flags);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(POLLOUT, timeout_ms_)) break;  // time-out: LastError 10060
      continue;
    }
    if (n == 0) {
      close_handle();
      break;
    }
    last_error_ = socket_error::from_errno(errno);
    // The peer is gone: nothing more can be sent on this handle.
    if (errno == EPIPE || errno == ECONNRESET || errno == ECONNABORTED) close_handle();
    break;
  }
  return sent;
}

int TDXSock::WriteString(std::string_view text) {
  return Write(text.data(), static_cast<int>(text.size()));
}

bool TDXSock::WriteStream(std::istream& stream) {
  std::vector<char> block(static_cast<size_t>(block_size_));
  while (fd_ >= 0) {
    stream.read(block.data(), block_size_);
    std::streamsize got = stream.gcount();
    if (got <= 0) break;
    // Write keeps trying until the block is out, so a short count means an error or a time-out.
    if (Write(block.data(), static_cast<int>(got)) < got) return false;
  }
  if (stream.bad()) return false;
  return fd_ >= 0 && last_error_ == 0;
}

bool TDXSock::WriteFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  return WriteStream(file);
}

void TDXSock::close_handle() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TDXSock::Close() {
  if (fd_ < 0) return;
  // Shutting down only our sending side lets the kernel deliver everything queued. Closing with
  // unread input, or with input still arriving, would turn the close into a reset that can
  // destroy the answer in flight; so when input is waiting, or more is expected, it is read and
  // discarded until the peer closes or the drain time is over.
  // With nothing to wait for, a plain close sends everything queued and then the end of data.
  if (!peer_closed_ && (expect_input_ || BytesWaiting() > 0) && shutdown(fd_, SHUT_WR) == 0) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kCloseDrainMs);
    char sink[4096];
    for (;;) {
      ssize_t n = recv(fd_, sink, sizeof sink, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      int left = ms_left(deadline);
      if (left == 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
    }
  }
  close_handle();
}

bool TDXSock::IsConnected() const {
  if (fd_ >= 0 && !peer_closed_ &&
      (last_error_ == 0 || last_error_ == socket_error::kTimedOut)) {
    return true;
  }
  return BytesWaiting() > 0;
}

int TDXSock::BytesWaiting() const {
  if (fd_ < 0) return 0;
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return n;
}
