/*
 * Turns the head of an HTTP request into THeaderInfo and a HeadVerdict. parse_request_head walks
 * the block line by line: the first line gives method, decoded URI, query and protocol. Each later
 * line is appended to RawHeaders, and its upper-cased name, which is the text up to the first
 * space with the colon included, picks a member through store_field. Each line is also read a
 * second way, with the name ending at the colon, so a Content-Length or Transfer-Encoding line
 * that store_field misses, such as "Content-Length : 5", still counts. decode_uri, decode_base64
 * and read_int_prefix are standalone decoders with their own edge rules.
 */
#include "httpserver/request_parser.h"

#include <algorithm>
#include <climits>

#include "common/text.h"

namespace {

// Text before the next space from `pos` (the rest when there is none); `pos` moves past it.
std::string_view next_token(std::string_view s, size_t& pos) {
  // After the last token, pos is size+1, so every further call returns empty: "GET /" leaves
  // Protocol empty.
  if (pos > s.size()) return {};
  size_t space = s.find(' ', pos);
  std::string_view token =
      s.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
  // Two spaces in a row yield an empty token.
  pos = space == std::string_view::npos ? s.size() + 1 : space + 1;
  return token;
}

// The field name of a header line as a lenient reader (a backend) would see it: the text before
// the colon, blanks trimmed. Used only for the checks that keep the server and the backend from
// reading the body length differently.
std::string_view lenient_name(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  // For "Content-Length : 5" this gives "Content-Length", while the space-split name
  // "CONTENT-LENGTH" lacks the colon and matches no field.
  return trim_blanks(line.substr(0, colon));
}

bool malformed(std::string_view line) {
  for (char c : line) {
    // Lines are already cut at CRLF, so any CR, LF or NUL left is a bare one: "X-A: 1\nHost: evil"
    // is a single line here.
    if (c == '\r' || c == '\n' || c == '\0') return true;
  }
  return false;
}

void parse_request_line(std::string_view line, THeaderInfo& info) {
  info.RequestLine = std::string(line);
  size_t pos = 0;
  info.Method = upper_ascii(next_token(line, pos));
  if (info.Method == "GET") {
    info.MethodNum = kMethodGet;
  } else if (info.Method == "POST") {
    info.MethodNum = kMethodPost;
  } else if (info.Method == "HEAD") {
    info.MethodNum = kMethodHead;
  } else {
    info.MethodNum = kMethodOther;
  }
  // Decoding comes before the '?' search, so an encoded "%3F" also splits off a query:
  // "/a%20b?x=1" gives URI "/a b" and QueryString "x=1".
  std::string uri = decode_uri(next_token(line, pos));
  size_t q = uri.find('?');
  if (q != std::string::npos) {
    info.QueryString = uri.substr(q + 1);
    uri.resize(q);
  }
  info.URI = std::move(uri);
  info.Protocol = std::string(next_token(line, pos));
}

void parse_authorization(std::string_view value, THeaderInfo& info) {
  size_t pos = 0;
  info.AuthType = std::string(next_token(value, pos));
  std::string decoded = decode_base64(next_token(value, pos));
  size_t colon = decoded.find(':');
  // Without a colon, the whole decoded text is the name and the password is empty.
  info.AuthName = decoded.substr(0, colon);
  if (colon == std::string::npos) {
    info.AuthPass.clear();
    return;
  }
  std::string rest = decoded.substr(colon + 1);
  // Only the first colon splits, so the password may contain colons; it ends at the first ';'.
  info.AuthPass = rest.substr(0, rest.find(';'));
}

// Stores the value of a recognised field; false when the name is not one of ours.
bool store_field(std::string_view name, std::string_view value, THeaderInfo& info) {
  struct Field {
    std::string_view name;
    std::string THeaderInfo::*member;
  };
  // Names carry the colon because the name token runs to the first space: "Host: x" gives "HOST:",
  // but "Host:x" gives "HOST:X" and matches nothing.
  static constexpr Field kFields[] = {
      {"ACCEPT-CHARSET:", &THeaderInfo::AcceptCharset},
      {"ACCEPT-ENCODING:", &THeaderInfo::AcceptEncoding},
      {"ACCEPT-LANGUAGE:", &THeaderInfo::AcceptLanguage},
      {"ALLOW:", &THeaderInfo::Allow},
      {"CACHE-CONTROL:", &THeaderInfo::CacheControl},
      {"CONNECTION:", &THeaderInfo::Connection},
      {"CACHE-INFO:", &THeaderInfo::CacheInfo},
      {"COOKIE:", &THeaderInfo::Cookie},
      {"DATE:", &THeaderInfo::Date},
      {"FROM:", &THeaderInfo::From},
      {"FORWARDED:", &THeaderInfo::Forwarded},
      {"FORWARDED-FOR:", &THeaderInfo::ForwardedFor},
      {"HOST:", &THeaderInfo::Host},
      {"IF-MODIFIED-SINCE:", &THeaderInfo::IfModifiedSince},
      {"IF-MATCH:", &THeaderInfo::IfMatch},
      {"IF-NONE-MATCH:", &THeaderInfo::IfNoneMatch},
      {"IF-RANGE:", &THeaderInfo::IfRange},
      {"IF-UNMODIFIED-SINCE:", &THeaderInfo::IfUnmodifiedSince},
      {"KEEP-ALIVE:", &THeaderInfo::KeepAlive},
      {"MAX-FORWARDS:", &THeaderInfo::MaxForwards},
      {"PUBLIC:", &THeaderInfo::Public},
      {"PRAGMA:", &THeaderInfo::Pragma},
      {"PROXY-CONNECTION:", &THeaderInfo::ProxyConnection},
      {"PROXY-AUTHORIZATION:", &THeaderInfo::ProxyAuthorization},
      {"REFERER:", &THeaderInfo::Referer},
      {"RANGE:", &THeaderInfo::Range},
      {"TRANSFER-ENCODING:", &THeaderInfo::TransferEncoding},
      {"UPGRADE:", &THeaderInfo::Upgrade},
      {"VIA:", &THeaderInfo::Via},
      {"WEFERER:", &THeaderInfo::Weferer},
      {"WSER-AGENT:", &THeaderInfo::WserAgent},
  };
  if (name == "ACCEPT:") {
    // Repeated Accept lines are concatenated with no separator; for fields in the table, the last
    // line wins.
    info.Accept.append(value);
  } else if (name == "AUTHORIZATION:") {
    parse_authorization(value, info);
  } else if (name == "CONTENT-LENGTH:") {
    // Only a numeric prefix counts ("10abc" gives 10); HasContentLength is set even when no digits
    // are found.
    info.ContentLength = read_int_prefix(value);
    info.HasContentLength = true;
  } else if (name == "CONTENT-TYPE:") {
    info.ContentType = std::string(value);
    // Case-insensitive search anywhere in the value, so "multipart/form-data; boundary=x" sets
    // IsFormData.
    info.IsFormData = lower_ascii(value).find("form-data") != std::string::npos;
  } else if (name == "USER-AGENT:") {
    info.UserAgent = trim_controls(value);
  } else {
    for (const Field& f : kFields) {
      if (f.name == name) {
        info.*f.member = std::string(value);
        return true;
      }
    }
    return false;
  }
  return true;
}

}  // namespace

std::string decode_uri(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i++];
    // A "%" (literal or produced by decoding) takes the up to two bytes after it; decoding
    // restarts at the produced byte, and no "%" precedes it, so this equals a search from the
    // start after every replacement.
    while (c == '%') {
      // Fewer than two bytes are taken at the end of the text. Example: "%2541" decodes "25" to
      // '%', which then takes "41" and gives 'A', so the output is "A".
      size_t take = std::min<size_t>(2, n - i);
      int value = take == 0 ? -1 : 0;
      for (size_t k = 0; k < take && value >= 0; ++k) {
        int h = hex_value(text[i + k]);
        value = h < 0 ? -1 : value * 16 + h;
      }
      i += take;
      // A bad hex digit or nothing after '%' yields 'a'; a single trailing hex digit yields that
      // digit's value.
      c = value < 0 ? 'a' : static_cast<char>(value);
    }
    // '+' becomes a space, also when it comes from "%2B".
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Only whole 4-character groups are read; a trailing 1 to 3 characters are ignored.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int data = 0;  // characters of the group that carry data
    for (int k = 0; k < 4; ++k) {
      v[k] = value(text[i + k]);
      if (v[k] < 0) {
        // '=' in the third or fourth place ends the group; any other invalid character, or '=' in
        // the first two places, ends decoding with what was decoded so far.
        if (text[i + k] != '=' || k < 2) return out;
        break;
      }
      data = k + 1;
    }
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = (bits << 6) | static_cast<uint32_t>(k < data ? v[k] : 0);
    out.push_back(static_cast<char>(bits >> 16));
    // A group with 2 data characters gives one byte ("YQ==" does), 3 give two and 4 give three.
    if (data >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (data == 4) out.push_back(static_cast<char>(bits & 0xFF));
    if (data < 4) break;  // padding ends the data
  }
  return out;
}

int32_t read_int_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  // "$1F" and "0x1F" both give 31; "1F" in base 10 gives 1, because F is not below the base.
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    int d = hex_value(text[i]);
    if (d < 0 || d >= base) break;
    // Growth stops once past INT32_MAX+1, so the int64 never overflows; later digits are consumed
    // and ignored. Reaching INT32_MAX+1 lets "-2147483648" come out exactly as INT32_MIN.
    if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * base + d;
  }
  if (negative) value = -value;
  // "99999999999" gives INT32_MAX, and its negative gives INT32_MIN.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The first line is recognised by info.RequestLine being empty, so info must start blank.
HeadVerdict parse_request_head(std::string_view block, THeaderInfo& info) {
  // Every Content-Length line, as a lenient reader sees it, must say the same.
  bool seen_length = false;
  std::string_view length_value;
  bool conflicting_length = false;
  bool transfer_encoding = false;

  std::string_view s = block;
  for (;;) {
    size_t end = s.find("\r\n");
    // Without a line end left the line is empty: the cut-off tail of a block at the limit.
    std::string_view line = end == std::string_view::npos ? std::string_view() : s.substr(0, end);
    // Returns at once; fields stored from earlier lines stay in info.
    if (malformed(line)) return HeadVerdict::kMalformedLine;
    if (info.RequestLine.empty()) {
      parse_request_line(line, info);
    } else {
      info.RawHeaders.append(line);
      info.RawHeaders.append("\r\n");
      size_t space = line.find(' ');
      const std::string name = upper_ascii(line.substr(0, space));
      // An empty name comes from a line starting with a space, or from the empty line used when no
      // CRLF is left.
      if (name.empty()) return HeadVerdict::kNoReply;
      std::string_view value =
          space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      store_field(name, value, info);

      std::string_view lname = lenient_name(line);
      if (equal_ignoring_case(lname, "transfer-encoding")) transfer_encoding = true;
      if (equal_ignoring_case(lname, "content-length")) {
        // The text after the first colon, blanks trimmed, is compared as text: "05" and "5"
        // conflict, and so do 3 and 30.
        std::string_view v = trim_blanks(line.substr(line.find(':') + 1));
        if (seen_length && v != length_value) conflicting_length = true;
        seen_length = true;
        length_value = v;
      }
    }
    size_t consumed = end == std::string_view::npos ? 0 : end;
    // The line and its CRLF are dropped. The head ends when nothing is left or the next bytes are
    // the CRLF of the blank line: in "GET / HTTP/1.0\r\n\r\n", only "\r\n" remains after the first
    // line.
    s.remove_prefix(std::min(s.size(), consumed + 2));
    if (s.empty() || s.substr(0, 2) == "\r\n") break;
  }

  // A request for an absolute URI names its host there when no Host line did.
  if (info.Host.empty()) {
    size_t slashes = info.URI.find("//");
    if (slashes != std::string::npos) {
      size_t host_start = slashes + 2;
      size_t path = info.URI.find('/', host_start);
      info.Host = info.URI.substr(host_start, path == std::string::npos ? path : path - host_start);
      info.URI = path == std::string::npos ? std::string() : info.URI.substr(path);
    }
  }

  // The order decides overlaps: a Transfer-Encoding line with conflicting lengths gets
  // kConflictingLength, and a negative length (e.g. -1) gets kNoReply before any size check.
  if (conflicting_length) return HeadVerdict::kConflictingLength;
  if (transfer_encoding) return HeadVerdict::kTransferEncoding;
  if (info.ContentLength < 0) return HeadVerdict::kNoReply;
  if (info.ContentLength > kMaxContentLength) return HeadVerdict::kTooLarge;
  return HeadVerdict::kProceed;
}
