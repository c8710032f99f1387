#pragma once

// Socket error codes as the program reports them: the classic WinSock numbers (10061 for a
// refused connection) with their fixed texts, whatever the platform. POSIX errno values and
// getaddrinfo results are mapped onto them.

#include <string>

namespace socket_error {

constexpr int kInterrupted = 10004;
constexpr int kWouldBlock = 10035;
constexpr int kInProgress = 10036;
constexpr int kNoBufferSpace = 10055;
constexpr int kConnAborted = 10053;
constexpr int kConnReset = 10054;
constexpr int kNotConnected = 10057;
constexpr int kTimedOut = 10060;
constexpr int kConnRefused = 10061;
constexpr int kAddrInUse = 10048;
constexpr int kHostNotFound = 11001;
constexpr int kTryAgain = 11002;
constexpr int kNoRecovery = 11003;
constexpr int kNoData = 11004;

// Text of a code, e.g. "Address already in use"; unknown codes give
// "Unknown Socket Error (12,345)".
std::string text(int code);

// Maps a POSIX errno value to its code; an errno without a counterpart is returned unchanged
// (its text is then the "Unknown Socket Error" one).
int from_errno(int err);

// Maps a getaddrinfo() result (EAI_*) to 11001..11004; EAI_SYSTEM takes `err` through from_errno.
int from_gai(int gai_result, int err);

}  // namespace socket_error
