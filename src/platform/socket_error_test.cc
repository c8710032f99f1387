/*
 * Checks socket_error's texts and mappings. Known codes give their fixed texts, and unknown codes
 * (including negative ones) give a generic text with the number grouped by thousands. POSIX errno
 * values and a getaddrinfo result map onto the WinSock-style numbers.
 */
#include "platform/socket_error.h"

#include <netdb.h>

#include <cerrno>

#include <gtest/gtest.h>

TEST(SocketErrorTest, TextsOfKnownAndUnknownCodes) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {10048, "Address already in use"},
      {10061, "Connection refused"},
      {10060, "Connection timed out"},
      {11001, "Host not found"},
      {12345, "Unknown Socket Error (12,345)"},
      {5, "Unknown Socket Error (5)"},
      {1234567, "Unknown Socket Error (1,234,567)"},
      {-1000, "Unknown Socket Error (-1,000)"},
  };
  // The streamed code names the failing case.
  for (const auto& c : cases) EXPECT_EQ(socket_error::text(c.code), c.text) << c.code;
}

TEST(SocketErrorTest, ErrnoMapping) {
  EXPECT_EQ(socket_error::from_errno(EADDRINUSE), 10048);
  EXPECT_EQ(socket_error::from_errno(ECONNREFUSED), 10061);
  EXPECT_EQ(socket_error::from_errno(ETIMEDOUT), 10060);
  EXPECT_EQ(socket_error::from_errno(ECONNRESET), 10054);
  EXPECT_EQ(socket_error::from_gai(EAI_NONAME, 0), 11001);
}
