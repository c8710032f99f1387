#pragma once

// The request head as a pure function of its bytes: request line, header lines, URI decoding,
// Authorization, Content-Length, and the verdict on what the server does with the request before
// any handler sees it. No I/O; safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/header_info.h"

// Largest accepted Content-Length.
constexpr int32_t kMaxContentLength = 10485760;

// What the server does with a parsed head.
enum class HeadVerdict {
  kProceed,             // read the body (if any) and dispatch
  kNoReply,             // end the session without a reply
  kMalformedLine,       // 400 "Malformed header line."
  kConflictingLength,   // 400 "Conflicting Content-Length."
  kTransferEncoding,    // 411 "Chunked request bodies are not accepted; send a Content-Length."
  kTooLarge,            // 413, body left unread
};

// Parses `block` (the received bytes from the start of the request; parsing stops at the first
// empty line, so bytes after it are ignored) into `info`, which must be freshly reset. Fills
// every field except ClientAddr, ClientHost, PostData and UploadFileNumber, including the Host
// taken from an absolute request URI. A block without an empty line (cut at the header limit) is
// parsed up to its end; its incomplete last line gives kNoReply.
HeadVerdict parse_request_head(std::string_view block, THeaderInfo& info);

// Decodes %XX escapes repeatedly (a "%" produced by decoding is decoded again with the two bytes
// after it; an escape that is not hexadecimal becomes "a"), then turns every "+" into a space.
std::string decode_uri(std::string_view text);

// Decodes standard Base64 in whole groups of four; stops at padding, at an invalid character and
// before an incomplete last group.
std::string decode_base64(std::string_view text);

// Reads a signed integer the way the header value is read: leading spaces, a sign, "$" or "0x"
// for hexadecimal; stops at the first byte that does not fit; no digits gives 0. Saturates at the
// int32 range.
int32_t read_int_prefix(std::string_view text);
