// Feeds arbitrary bytes to the request parser; any crash, leak or undefined behaviour is a find.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpserver/header_info.h"
#include "httpserver/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  THeaderInfo info;
  HeadVerdict verdict = parse_request_head(bytes, info);
  // Invariants every caller relies on.
  if (verdict == HeadVerdict::kProceed &&
      (info.ContentLength < 0 || info.ContentLength > kMaxContentLength)) {
    __builtin_trap();
  }
  if (info.URI.find('?') != std::string::npos) __builtin_trap();
  std::string decoded = decode_uri(bytes);
  if (decoded.find_first_of("%+") != std::string::npos) __builtin_trap();
  decode_base64(bytes);
  read_int_prefix(bytes);
  return 0;
}
