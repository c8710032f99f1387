#pragma once

// TcpClient: one outgoing TCP connection with a deadline on every wait. Connecting, each wait
// for the peer to accept more bytes and each wait for bytes to arrive is bounded by the time-out
// the caller passes. Failures are returned as socket error codes (socket_error.h numbers), not
// thrown, so the layers above choose their own error classes.
//
// Thread safety: an object is used by one thread at a time; distinct objects share nothing.

#include <cstddef>
#include <string>
#include <string_view>

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();  // closes the connection
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Resolves `host` (a name, an IPv4 literal or an IPv6 literal with or without brackets) and
  // connects to the first address that accepts. The whole attempt gives up after `timeout_ms`
  // (kTimedOut). Returns 0 on success, else a socket error code: a resolution failure gives
  // 11001..11004, a refusal 10061. Closes any previous connection first.
  int connect(const std::string& host, int port, int timeout_ms);

  // True while the socket is open. After a read has seen the peer close, the next call closes
  // the socket and reports false.
  bool is_open();
  void close();

  // Sends every byte of `data`. Each wait for the peer to take more bytes lasts at most
  // `timeout_ms`. Returns 0, or an error code (kTimedOut when the peer stopped reading,
  // kNotConnected when not connected).
  int send_all(std::string_view data, int timeout_ms);

  enum class ReadStatus { kData, kClosed, kTimeout, kError };
  struct ReadResult {
    ReadStatus status;
    std::size_t count = 0;  // bytes read when kData
    int error = 0;          // socket error code when kError
  };
  // Reads at most `n` bytes into `buf`, waiting at most `timeout_ms` for the first one.
  // kClosed: the peer closed its side (or the socket is not open).
  ReadResult read_some(char* buf, std::size_t n, int timeout_ms);

 private:
  int fd_ = -1;
  bool peer_closed_ = false;  // a read returned end of stream
};
