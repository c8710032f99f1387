#pragma once

// TDXSock: one TCP connection (or the listening socket) with blocking-style reads and writes that
// end after a time-out, and the socket error codes of socket_error.h in LastError(). The handle is
// non-blocking underneath; every wait is a poll() with a deadline, never a sleep.
//
// Thread safety: a TDXSock belongs to one thread at a time (the connection's thread). Only
// Close() may race with nothing; callers do not share one object between threads.

#include <istream>
#include <string>
#include <string_view>

class TDXSock {
 public:
  // Time a read or write waits for the peer before it ends with kTimedOut (10060).
  static constexpr int kDefaultTimeoutMs = 5000;
  // Longest the graceful close waits for the peer to finish after our side is shut down.
  static constexpr int kCloseDrainMs = 1000;

  // An unconnected socket (handle -1).
  TDXSock();
  // Adopts `fd`, an accepted or connected stream socket; it is made non-blocking unless
  // `nonblocking` says it already is. `peer_address` is the dotted IPv4 text of the remote side.
  TDXSock(int fd, std::string peer_address, int peer_port, bool nonblocking = false);
  // Closes the connection gracefully (see Close) when still open.
  ~TDXSock();
  TDXSock(const TDXSock&) = delete;
  TDXSock& operator=(const TDXSock&) = delete;

  // Receives up to `max` bytes, waiting up to the read time-out for the first of them.
  // Returns the count; 0 when the peer closed its side (Dropped() becomes true; the handle stays
  // open so an answer can still be sent); -1 on error or time-out (LastError() 10060).
  int Read(char* buffer, int max);
  // As Read, but waits at most `timeout_ms` (0: do not wait) instead of the read time-out.
  int ReadWithin(char* buffer, int max, int timeout_ms);
  // Appends to `stream` the blocks that arrive within `milliseconds`: keeps reading while full
  // blocks arrive and the time is not over. True when `stream` grew, the handle is valid and
  // LastError() is 0 or 10060.
  bool ReadToStream(std::string& stream, int milliseconds);

  // Sends `count` bytes, waiting up to the write time-out whenever the peer does not take them.
  // Returns the bytes sent; fewer than `count` on error (LastError() set) or time-out.
  int Write(const char* buffer, int count);
  int WriteString(std::string_view text);
  // WriteString for the last bytes of the connection, with Close to follow at once: the final
  // part of a segment is held back until Close, so that it leaves in one packet with the end of
  // data instead of one packet each.
  int WriteLast(std::string_view text);
  // Sends everything from the stream's position to its end, one block at a time. True when all
  // of it was sent and no error occurred.
  bool WriteStream(std::istream& stream);
  // Sends the whole file at `path` in blocks. False when it cannot be opened or not all was sent.
  bool WriteFile(const std::string& path);

  // Ends the connection without losing unsent bytes: shuts down the sending side; when input is
  // waiting or expected (set_expect_input), reads and discards what the peer still sends until
  // it closes or kCloseDrainMs pass; then closes the handle. Idempotent; the handle is -1
  // afterwards.
  void Close();
  // Tells Close that the peer may still be sending (a request answered before it was read
  // whole), so that Close waits for it instead of closing at once.
  void set_expect_input(bool on) { expect_input_ = on; }

  // True while the handle is valid, the peer has not closed and LastError() is 0 or 10060;
  // otherwise true only when bytes are still waiting to be read.
  bool IsConnected() const;
  // Bytes that can be read without waiting; 0 on error.
  int BytesWaiting() const;
  // The last receive returned no data (peer closed, error or time-out).
  bool Dropped() const { return dropped_; }
  // socket_error code of the last failed operation, 0 for none.
  int LastError() const { return last_error_; }
  const std::string& PeerAddress() const { return peer_address_; }
  int PeerPort() const { return peer_port_; }
  int handle() const { return fd_; }

  // Block size of ReadToStream and WriteStream (512 for a new socket).
  int block_size() const { return block_size_; }
  void set_block_size(int bytes);
  // Time-out of Read and Write in milliseconds (kDefaultTimeoutMs for a new socket).
  void set_timeout_ms(int ms) { timeout_ms_ = ms; }
  int timeout_ms() const { return timeout_ms_; }
  // Tells the socket that a connection handed over without input has already been silent this
  // long (a listener that defers accepting until data arrives): should the first read find
  // nothing, its wait is that much shorter. Any first read uses the allowance up.
  void set_silent_before_ms(int ms) { silent_before_ms_ = ms; }

 private:
  // Waits up to `timeout_ms` for `events` (POLLIN/POLLOUT); false on time-out or error.
  bool wait_for(short events, int timeout_ms);
  // Write with extra send() flags.
  int write_flags(const char* buffer, int count, int flags);
  void close_handle();

  int fd_ = -1;
  std::string peer_address_;
  int peer_port_ = 0;
  int last_error_ = 0;
  bool dropped_ = false;
  bool peer_closed_ = false;
  bool expect_input_ = false;
  int block_size_ = 512;
  int timeout_ms_ = kDefaultTimeoutMs;
  int silent_before_ms_ = 0;
};
