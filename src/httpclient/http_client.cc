/*
 * Runs one HTTP/1.x request cycle over a plain TCP socket. ExecuteRequest loops, and on each pass
 * a Protocol object merges the URL into the current one, picks host and port, connects if needed,
 * writes the request line, header and body, then reads status, header and body. decide() either
 * follows a redirect by rewriting the request URL and looping, or finishes. It turns other non-2xx
 * answers into EIdHTTPProtocolException carrying the drained body. All reads share the client's
 * read buffer and read position, which survive between requests on a kept-alive connection and are
 * cleared whenever the socket is closed or opened.
 */
#include "httpclient/http_client.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/text.h"
#include "platform/socket_error.h"
#include "platform/tcp_client.h"

// The code is also kept in code_, apart from the text.
EIdSocketError::EIdSocketError(int code)
    : EIdException("Socket Error # " + std::to_string(code) + "\r\n" + socket_error::text(code) +
                   "."),
      code_(code) {}

namespace {

// Used when ReadTimeout is zero or negative.
constexpr int kDefaultTimeoutMs = 60000;
// Shorter time-outs apply while draining a body nobody keeps: the error body put into an
// exception, and the body of a followed redirect.
constexpr int kErrorDrainTimeoutMs = 2000;
constexpr int kRedirectDrainTimeoutMs = 4000;
// A status line plus header larger than this is refused rather than buffered without end.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Limit for a chunk-size line and for the line end after a chunk. read_line throws when it is
// crossed.
constexpr std::size_t kMaxChunkLine = 4096;
// The size of one socket read into fill()'s stack block, of a direct read into a body, and of each
// file piece sent. It is also the consumed-prefix size past which fill() compacts the buffer.
constexpr std::size_t kBlock = 64 * 1024;
// The answer buffer is sized from Content-Length up to this; pages are only touched as bytes
// arrive, and a hostile length cannot ask for more.
constexpr int64_t kMaxReserve = int64_t{256} << 20;

// Each enumerator returns its name, so the final return is reached only for a value outside them.
const char* method_name(TIdHTTPMethod m) {
  switch (m) {
    case TIdHTTPMethod::kHead:
      return "HEAD";
    case TIdHTTPMethod::kGet:
      return "GET";
    case TIdHTTPMethod::kPost:
      return "POST";
    case TIdHTTPMethod::kOptions:
      return "OPTIONS";
    case TIdHTTPMethod::kTrace:
      return "TRACE";
    case TIdHTTPMethod::kPut:
      return "PUT";
    case TIdHTTPMethod::kDelete:
      return "DELETE";
    case TIdHTTPMethod::kConnect:
      return "CONNECT";
  }
  return "GET";
}

// "Sun, 6 Nov 1994 09:49:37 +0100": the moment in local time with the local offset.
std::string internet_date(std::chrono::sys_seconds t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  // localtime_r uses the process's time zone. tm_gmtoff is seconds east of UTC, turned into
  // minutes and printed as sign, hours and minutes: -18000 s gives -300 min, so "-0500".
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0)
    off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, off / 60, off % 60);
  return buf;
}

// Standard base64 with '=' padding. Each full 3-byte group gives four characters. One leftover
// byte gives two characters and "==", and two leftover bytes give three characters and "=". For
// example "ab" gives "YWI=".
std::string base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size())
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decimal code after the first space of a status line; -1 when it is not a number.
int parse_status_code(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos)
    return -1;
  std::string_view rest = line.substr(sp + 1);
  // Extra spaces after the first are skipped, and the code runs to the next space, so "HTTP/1.1
  // 404 Not Found" gives 404.
  while (!rest.empty() && rest.front() == ' ')
    rest.remove_prefix(1);
  rest = rest.substr(0, rest.find(' '));
  // At most 9 digits, so the int cannot overflow.
  if (rest.empty() || rest.size() > 9)
    return -1;
  int code = 0;
  for (char c : rest) {
    if (c < '0' || c > '9')
      return -1;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Chunk size from a size line: hexadecimal before any blank or ';' extension, 0 when unreadable.
int64_t parse_chunk_size(std::string_view line) {
  line = trim_blanks(line);
  line = line.substr(0, line.find_first_of(" \t;"));
  // At most 15 hex digits keeps the value below 2^60, inside int64_t. Longer or non-hex sizes give
  // 0, which read_chunked takes as the last chunk.
  if (line.empty() || line.size() > 15)
    return 0;
  int64_t size = 0;
  for (char c : line) {
    const int d = hex_value(c);
    if (d < 0)
      return 0;
    size = size * 16 + d;
  }
  return size;
}

// Resolves `path` (a directory ending in "/" or empty) against `base`.
std::string combine_path(const std::string& base, const std::string& path) {
  // An empty path keeps the base, or "/" when the base is empty too. A path starting with '/'
  // replaces the base. Otherwise the path is appended after one '/': base "/a/b" and "c/" give
  // "/a/b/c/".
  if (path.empty())
    return base.empty() ? "/" : base;
  if (path.front() == '/')
    return path;
  std::string b = base.empty() ? "/" : base;
  if (b.back() != '/')
    b += '/';
  return b + path;
}

}  // namespace

// The wire work of one ExecuteRequest: buffered reads with the current time-out, composing and
// sending the request, reading status, header and body.
class TIdCustomHTTP::Protocol {
 public:
  // The time-out is fixed once per ExecuteRequest from ReadTimeout. The drains swap it for a while
  // and restore it.
  Protocol(TIdCustomHTTP& c, std::string* content)
      : c_(c), content_(content), timeout_ms_(c.effective_timeout()) {}

  // kGoToURL makes ExecuteRequest run another pass with the rewritten URL; kJustExit ends the
  // request.
  enum class Outcome { kGoToURL, kJustExit };

  void prepare_request();
  void choose_target();
  void connect_and_send();
  void read_response();
  Outcome decide(std::size_t content_start);

 private:
  // Reads more bytes into the buffer. False when the peer has closed.
  bool fill();
  // Reads one line up to LF (a CR before it dropped) into `line`. False when the peer closed
  // before a LF; `line` then holds what arrived. Lines longer than `limit` are refused.
  bool read_line(std::string* line, std::size_t limit);
  // Appends up to `n` bytes to `out`; returns how many came before the peer closed.
  int64_t read_bytes(int64_t n, std::string* out);
  void read_until_close(std::string* out);
  void read_body(std::string* out);
  void read_chunked(std::string* out);
  [[noreturn]] void raise_protocol_error();
  bool has_no_body() const;
  std::string compose_header() const;
  void send_body();

  TIdCustomHTTP& c_;
  std::string* const content_;
  int timeout_ms_;
  // Running size of the status line (without its line end) plus each header line with 2 for its
  // line end, checked against kMaxHeaderBytes.
  std::size_t header_bytes_ = 0;
};

// Before reading, drops consumed bytes. It clears the buffer when everything has been consumed, or
// erases the consumed prefix once it exceeds kBlock, so a long answer does not grow the buffer
// without end. read_pos_ can move back here, so callers holding offsets into the buffer must
// adjust them, as read_line does.
bool TIdCustomHTTP::Protocol::fill() {
  std::string& buf = c_.read_buffer_;
  if (c_.read_pos_ > 0 && c_.read_pos_ == buf.size()) {
    buf.clear();
    c_.read_pos_ = 0;
  } else if (c_.read_pos_ > kBlock) {
    buf.erase(0, c_.read_pos_);
    c_.read_pos_ = 0;
  }
  // Received into a block on the stack and appended: growing the buffer by a whole block first
  // would zero it on every call, and most answers are a small part of a block.
  char block[kBlock];
  // Data is appended. A close returns false. A time-out or socket error throws, so callers see
  // only data or a close.
  TcpClient::ReadResult r = c_.socket_->read_some(block, sizeof block, timeout_ms_);
  switch (r.status) {
    case TcpClient::ReadStatus::kData:
      buf.append(block, r.count);
      return true;
    case TcpClient::ReadStatus::kClosed:
      return false;
    case TcpClient::ReadStatus::kTimeout:
      throw EIdReadTimeout("Read Timeout");
    case TcpClient::ReadStatus::kError:
      throw EIdSocketError(r.error);
  }
  return false;
}

// Searches only bytes not yet scanned, so a long line arriving in many pieces is not rescanned
// from its start. The limit counts unconsumed bytes still lacking a LF.
bool TIdCustomHTTP::Protocol::read_line(std::string* line, std::size_t limit) {
  line->clear();
  std::size_t scanned = c_.read_pos_;
  for (;;) {
    const std::string& buf = c_.read_buffer_;
    auto lf = buf.find('\n', scanned);
    if (lf != std::string::npos) {
      line->assign(buf, c_.read_pos_, lf - c_.read_pos_);
      c_.read_pos_ = lf + 1;
      if (!line->empty() && line->back() == '\r')
        line->pop_back();
      return true;
    }
    if (buf.size() - c_.read_pos_ > limit)
      throw EIdException("Response header too large");
    std::size_t consumed_before = c_.read_pos_;
    scanned = buf.size();
    if (!fill()) {
      // On a close, the unterminated rest is returned and marked consumed.
      line->assign(c_.read_buffer_, c_.read_pos_, std::string::npos);
      c_.read_pos_ = c_.read_buffer_.size();
      return false;
    }
    // fill() may have compacted the buffer.
    scanned -= consumed_before - c_.read_pos_;
  }
}

// Drains buffered bytes first, then reads the socket straight into `out` in pieces of at most
// kBlock. `out` is resized back after each read, so it grows only by bytes received. The result is
// below `n` only when the peer closed; time-outs and errors throw.
int64_t TIdCustomHTTP::Protocol::read_bytes(int64_t n, std::string* out) {
  int64_t got = 0;
  while (got < n) {
    std::string& buf = c_.read_buffer_;
    std::size_t avail = buf.size() - c_.read_pos_;
    if (avail > 0) {
      std::size_t take = static_cast<std::size_t>(std::min<int64_t>(n - got, avail));
      out->append(buf, c_.read_pos_, take);
      c_.read_pos_ += take;
      got += take;
      continue;
    }
    // Read straight into `out` so large bodies are not copied through the buffer.
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(n - got, kBlock));
    std::size_t old = out->size();
    out->resize(old + want);
    TcpClient::ReadResult r = c_.socket_->read_some(out->data() + old, want, timeout_ms_);
    out->resize(old + (r.status == TcpClient::ReadStatus::kData ? r.count : 0));
    switch (r.status) {
      case TcpClient::ReadStatus::kData:
        got += r.count;
        break;
      case TcpClient::ReadStatus::kClosed:
        return got;
      case TcpClient::ReadStatus::kTimeout:
        throw EIdReadTimeout("Read Timeout");
      case TcpClient::ReadStatus::kError:
        throw EIdSocketError(r.error);
    }
  }
  return got;
}

// INT64_MAX as the count means reading until the peer closes.
void TIdCustomHTTP::Protocol::read_until_close(std::string* out) { read_bytes(INT64_MAX, out); }

// HEAD answers and 1xx, 204 and 304 answers are treated as bodiless whatever their header says.
bool TIdCustomHTTP::Protocol::has_no_body() const {
  int code = c_.response_.StatusCode;
  return c_.request_.Method == TIdHTTPMethod::kHead || (code >= 100 && code < 200) || code == 204 ||
         code == 304;
}

// Chunked coding comes first, then a positive Content-Length. Reading to close happens only when
// no Content-Length field exists at all. A length of 0, or a field that failed to parse
// (ContentLength -1 with HasLengthField true), reads nothing.
void TIdCustomHTTP::Protocol::read_body(std::string* out) {
  const TIdHTTPResponse& r = c_.response_;
  if (has_no_body())
    return;
  // A transfer coding overrides any Content-Length the answer also carries.
  if (lower_ascii(r.TransferEncoding).find("chunked") != std::string::npos) {
    read_chunked(out);
  } else if (r.ContentLength > 0) {
    // Reserve within reason: the length is the backend's word, not yet bytes in hand.
    out->reserve(out->size() +
                 static_cast<std::size_t>(std::min<int64_t>(r.ContentLength, kMaxReserve)));
    read_bytes(r.ContentLength, out);
  } else if (!r.HasLengthField) {
    read_until_close(out);
  }
}

// Each chunk is a hex size line, then that many bytes appended to `out`, then its line end read as
// a line. A size of 0 or an unreadable size ends the loop. A close before a size line, inside a
// chunk, or before its line end throws, and data already appended stays in `out`.
void TIdCustomHTTP::Protocol::read_chunked(std::string* out) {
  std::string line;
  for (;;) {
    if (!read_line(&line, kMaxChunkLine))
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    int64_t size = parse_chunk_size(line);
    if (size <= 0)
      break;
    if (read_bytes(size, out) < size)
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    if (!read_line(&line, kMaxChunkLine))
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  }
  // The line after the last chunk; trailer fields past it are not read. A close here loses
  // nothing.
  read_line(&line, kMaxChunkLine);
}

// Drains the error body under the short time-out and hands it to the exception with the status
// code and line. If the drain itself fails, its own exception propagates instead.
void TIdCustomHTTP::Protocol::raise_protocol_error() {
  std::string body;
  if (!has_no_body()) {
    int saved = timeout_ms_;
    timeout_ms_ = kErrorDrainTimeoutMs;
    read_body(&body);
    timeout_ms_ = saved;
  }
  throw EIdHTTPProtocolException(c_.response_.StatusCode, c_.response_.StatusLine, std::move(body));
}

// Merges the new URL into the client's current URI. Credentials in the URL replace the request's
// own. An absolute URL (one with a parsed host) replaces host, protocol and path, the path being
// at least "/". A relative one keeps the host and resolves its directory against the current Path.
// Document and Params always come from the new URL.
void TIdCustomHTTP::Protocol::prepare_request() {
  TIdHTTPRequest& req = c_.request_;
  TIdURI& uri = c_.uri_;
  TIdURI next = TIdURI::Parse(req.URL);
  if (!next.Username.empty()) {
    req.Username = next.Username;
    req.Password = next.Password;
  }
  uri.Username = req.Username;
  uri.Password = req.Password;

  const bool absolute = !next.Host.empty();
  if (absolute) {
    uri.Path = next.Path.empty() ? "/" : next.Path;
  } else {
    uri.Path = combine_path(uri.Path, next.Path);
  }
  uri.Document = next.Document;
  uri.Params = next.Params;
  if (absolute) {
    uri.Host = next.Host;
    uri.Protocol = next.Protocol.empty() ? "http" : next.Protocol;
  } else if (uri.Protocol.empty()) {
    // A relative URL keeps the current protocol and port (redirects within one backend).
    uri.Protocol = "http";
  }

  if (!next.Port.empty()) {
    uri.Port = next.Port;
  } else if (equal_ignoring_case(uri.Protocol, "http") && (absolute || uri.Port.empty())) {
    uri.Port = "80";
  } else if (equal_ignoring_case(uri.Protocol, "https") && (absolute || uri.Port.empty())) {
    uri.Port = "443";
  } else if (uri.Port.empty()) {
    throw EIdUnknownProtocol("");
  }

  // OPTIONS, TRACE, PUT and DELETE are allowed only under HTTP 1.1.
  switch (req.Method) {
    case TIdHTTPMethod::kOptions:
    case TIdHTTPMethod::kTrace:
    case TIdHTTPMethod::kPut:
    case TIdHTTPMethod::kDelete:
      if (c_.ProtocolVersion != TIdHTTPProtocolVersion::pv1_1)
        throw EIdException("This request method is supported in HTTP 1.1");
      break;
    default:
      break;
  }

  // For POST and PUT, Content-Length is the in-memory size, or the file size found by opening the
  // file at its end. No source gives 0. Other methods get -1, which keeps Content-Length out of
  // the header.
  if (req.Method == TIdHTTPMethod::kPost || req.Method == TIdHTTPMethod::kPut) {
    int64_t size = 0;
    if (req.Source != nullptr && !req.Source->is_file()) {
      size = static_cast<int64_t>(req.Source->bytes().size());
    } else if (req.Source != nullptr) {
      std::ifstream f(req.Source->path(), std::ios::binary | std::ios::ate);
      if (!f)
        throw EIdException("Cannot open request body file " + req.Source->path());
      size = static_cast<int64_t>(f.tellg());
    }
    req.ContentLength = size;
  } else {
    req.ContentLength = -1;
  }
}

void TIdCustomHTTP::Protocol::choose_target() {
  const TIdURI& uri = c_.uri_;
  int port = -1;
  // The port must be 1 to 5 decimal digits with a value of 1..65535, so "0", "99999" or "8o"
  // throw.
  if (!uri.Port.empty() && uri.Port.size() <= 5 &&
      std::all_of(uri.Port.begin(), uri.Port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    port = std::stoi(uri.Port);
  if (port < 1 || port > 65535)
    throw EIdException("Invalid port number: " + uri.Port);
  // A different host (ignoring case) or port closes the current connection, so connect_and_send
  // opens one to the new target.
  if (!equal_ignoring_case(c_.Host, uri.Host) || c_.Port != port) {
    c_.Disconnect();
    c_.Host = uri.Host;
    c_.Port = port;
  }
  // https is refused, since the socket is a plain TcpClient.
  if (equal_ignoring_case(uri.Protocol, "https"))
    throw EIdIOHandlerPropInvalid("IOHandler value is not valid");
  // Under HTTP 1.0 an unset Connection becomes keep-alive, and this stays in request_ for later
  // requests.
  if (c_.ProtocolVersion == TIdHTTPProtocolVersion::pv1_0 && c_.request_.Connection.empty())
    c_.request_.Connection = "keep-alive";
}

// Works in two passes. Entity fields and then the CustomHeaders lines are added as they are,
// duplicates included. Then each request field goes through SetValue, replacing the first
// CustomHeaders line of that name (ignoring case) or being appended. Empty values are skipped in
// both passes.
std::string TIdCustomHTTP::Protocol::compose_header() const {
  const TIdHTTPRequest& req = c_.request_;
  TIdHeaderList h;
  auto entity = [&h](const char* name, const std::string& value) {
    if (!value.empty())
      h.Add(std::string(name) + ": " + value);
  };
  // A time at or before the epoch counts as unset and yields no field.
  auto date = [](std::chrono::sys_seconds t) {
    return t.time_since_epoch().count() > 0 ? internet_date(t) : std::string();
  };
  entity("Connection", req.Connection);
  entity("Content-Version", req.ContentVersion);
  entity("Content-Encoding", req.ContentEncoding);
  entity("Content-Language", req.ContentLanguage);
  entity("Content-Type", req.ContentType);
  if (req.ContentLength >= 0)
    entity("Content-Length", std::to_string(req.ContentLength));
  entity("Cache-control", req.CacheControl);
  entity("Date", date(req.Date));
  entity("Expires", date(req.Expires));
  entity("Pragma", req.Pragma);
  for (const std::string& line : req.CustomHeaders.Lines())
    h.Add(line);

  auto named = [&h](const char* name, const std::string& value) {
    if (!value.empty())
      h.SetValue(name, value);
  };
  named("Proxy-Connection", req.ProxyConnection);
  named("Host", req.Host);
  named("Accept", req.Accept);
  named("Accept-Charset", req.AcceptCharSet);
  named("Accept-Encoding", req.AcceptEncoding);
  named("Accept-Language", req.AcceptLanguage);
  named("From", req.From);
  named("Referer", req.Referer);
  named("User-Agent", req.UserAgent);
  named("If-Modified-Since", date(req.LastModified));
  // Sent only when enabled and a username exists: "u" and "p" give "Basic dTpw".
  if (req.BasicAuthentication && !req.Username.empty())
    named("Authorization", "Basic " + base64(req.Username + ":" + req.Password));
  if (c_.cookies_)
    named("Cookie", c_.cookies_->CookieHeader(c_.uri_.Host));

  const TIdURI& uri = c_.uri_;
  // The target is Path, Document and Params joined, e.g. "/dir/page.asp?a=1". For OPTIONS, a
  // Document of "*" sends just "*".
  std::string target = uri.Path + uri.Document + uri.Params;
  if (req.Method == TIdHTTPMethod::kOptions && uri.Document == "*")
    target = "*";
  std::string out = std::string(method_name(req.Method)) + " " + target + " HTTP/" +
                    (c_.ProtocolVersion == TIdHTTPProtocolVersion::pv1_0 ? "1.0" : "1.1") + "\r\n";
  for (const std::string& line : h.Lines()) {
    // A stray CR or LF inside a value would end the line, or the header, early.
    std::string clean;
    std::remove_copy_if(line.begin(), line.end(), std::back_inserter(clean),
                        [](char ch) { return ch == '\r' || ch == '\n'; });
    // A line left empty after cleaning is skipped, since it would end the header early.
    if (clean.empty())
      continue;
    out += clean;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// A memory body is sent whole. A file is reopened and sent in kBlock pieces, exactly the
// ContentLength measured in prepare_request. It throws if the file now ends sooner; bytes beyond
// that length are not sent.
void TIdCustomHTTP::Protocol::send_body() {
  const TIdHTTPRequest& req = c_.request_;
  if (req.Source == nullptr)
    return;
  if (!req.Source->is_file()) {
    int err = c_.socket_->send_all(req.Source->bytes(), timeout_ms_);
    if (err != 0)
      throw EIdSocketError(err);
    return;
  }
  std::ifstream f(req.Source->path(), std::ios::binary);
  if (!f)
    throw EIdException("Cannot open request body file " + req.Source->path());
  std::string block(kBlock, '\0');
  int64_t left = req.ContentLength;
  while (left > 0) {
    f.read(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, kBlock)));
    std::streamsize n = f.gcount();
    if (n <= 0)
      throw EIdException("Request body file ended early: " + req.Source->path());
    int err = c_.socket_->send_all(std::string_view(block.data(), static_cast<std::size_t>(n)),
                                   timeout_ms_);
    if (err != 0)
      throw EIdSocketError(err);
    left -= n;
  }
}

void TIdCustomHTTP::Protocol::connect_and_send() {
  // The previous response's KeepAlive decides reuse; when it was false, the socket is closed
  // first.
  if (!c_.response_.KeepAlive)
    c_.Disconnect();
  if (!c_.Connected()) {
    if (c_.Host.empty())
      throw EIdSocketError(socket_error::kHostNotFound);
    // A fresh connection starts with an empty buffer, so bytes left from an earlier connection are
    // not read as the new answer.
    c_.read_buffer_.clear();
    c_.read_pos_ = 0;
    int err = c_.socket_->connect(c_.Host, c_.Port, timeout_ms_);
    if (err != 0)
      throw EIdSocketError(err);
  }
  int err = c_.socket_->send_all(compose_header(), timeout_ms_);
  if (err != 0)
    throw EIdSocketError(err);
  if (c_.request_.Method == TIdHTTPMethod::kPost || c_.request_.Method == TIdHTTPMethod::kPut)
    send_body();
}

// Loops past interim 1xx answers other than 101 and resets response_ each time, so only the final
// answer's fields remain. header_bytes_ is reset only once, so interim answers count toward the
// same limit.
void TIdCustomHTTP::Protocol::read_response() {
  TIdHTTPResponse& r = c_.response_;
  header_bytes_ = 0;
  for (;;) {
    r = TIdHTTPResponse{};
    std::string line;
    // A close before any status byte throws. A partial status line that arrived before a close is
    // kept.
    if (!read_line(&r.StatusLine, kMaxHeaderBytes) && r.StatusLine.empty())
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    header_bytes_ += r.StatusLine.size();
    r.StatusCode = parse_status_code(r.StatusLine);
    // The version is read from characters 5 to 7, e.g. "1.1" in "HTTP/1.1 200 OK". Other text
    // leaves StatusVersion at its default.
    if (r.StatusLine.size() >= 8) {
      std::string_view v = std::string_view(r.StatusLine).substr(5, 3);
      if (equal_ignoring_case(v, "1.0"))
        r.StatusVersion = TIdHTTPProtocolVersion::pv1_0;
      else if (equal_ignoring_case(v, "1.1"))
        r.StatusVersion = TIdHTTPProtocolVersion::pv1_1;
    }
    for (;;) {
      // The line limit is the remaining budget, so one huge line throws before it is buffered
      // whole.
      bool complete = read_line(&line, kMaxHeaderBytes - std::min(header_bytes_, kMaxHeaderBytes));
      header_bytes_ += line.size() + 2;
      if (header_bytes_ > kMaxHeaderBytes)
        throw EIdException("Response header too large");
      if (complete && line.empty())
        break;
      if (!line.empty())
        r.HeaderLines.Add(line);
      if (!complete)
        break;  // closed inside the header: keep what came
    }

    const TIdHeaderList& h = r.HeaderLines;
    r.Connection = h.Values("Connection");
    r.ProxyConnection = h.Values("Proxy-Connection");
    r.Location = h.Values("Location");
    r.TransferEncoding = h.Values("Transfer-Encoding");
    std::string length = h.Values("Content-Length");
    // HasLengthField is true even for an unparsable value, which leaves ContentLength at -1 so
    // read_body reads nothing.
    r.HasLengthField = !h.AllValues("Content-Length").empty();
    r.ContentLength = -1;
    // At most 18 digits, so stoll cannot overflow.
    if (!length.empty() && length.size() <= 18 &&
        std::all_of(length.begin(), length.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      r.ContentLength = std::stoll(length);
    r.WWWAuthenticate = h.AllValues("WWW-Authenticate");
    r.ProxyAuthenticate = h.AllValues("Proxy-Authenticate");

    // The cookie manager is created on the first answer when AllowCookies is set, and is used from
    // then on.
    if (!c_.cookies_ && c_.AllowCookies)
      c_.cookies_ = std::make_unique<TIdCookieManager>();
    if (c_.cookies_) {
      // Names match ignoring case, so "Set-Cookie" lines are found.
      for (const char* name : {"Set-cookie", "Set-cookie2"})
        for (const std::string& v : h.AllValues(name))
          c_.cookies_->AddCookie(v, c_.uri_.Host);
    }

    // The connection is still usable only when no read has seen it close.
    bool usable = c_.Connected();
    auto is = [](const std::string& v, const char* what) {
      return equal_ignoring_case(trim_blanks(v), what);
    };
    // A closed socket rules out reuse. An HTTP 1.0 answer needs an explicit keep-alive. A 1.1
    // answer is kept unless Connection or Proxy-Connection says close.
    if (!usable) {
      r.KeepAlive = false;
    } else if (r.StatusVersion == TIdHTTPProtocolVersion::pv1_0) {
      r.KeepAlive = is(r.Connection, "keep-alive") || is(r.ProxyConnection, "keep-alive");
    } else {
      r.KeepAlive = !(is(r.Connection, "close") || is(r.ProxyConnection, "close"));
    }
    // Interim answers carry no body; 101 would switch protocols, which is never asked for.
    if (r.StatusCode < 100 || r.StatusCode > 199 || r.StatusCode == 101)
      return;
  }
}

// Any 3xx except 304, or any answer carrying Location, counts as a redirect. Without
// HandleRedirects it becomes a protocol exception. Otherwise the body is drained under the shorter
// time-out, and drain errors are ignored.
TIdCustomHTTP::Protocol::Outcome TIdCustomHTTP::Protocol::decide(std::size_t content_start) {
  const TIdHTTPResponse& r = c_.response_;
  const int code = r.StatusCode;
  const int digit = code / 100;
  if ((digit == 3 && code != 304) || !r.Location.empty()) {
    if (!c_.HandleRedirects)
      raise_protocol_error();
    // Approved: the body is not wanted, read and drop it so the connection could be reused.
    std::string dropped;
    int saved = timeout_ms_;
    timeout_ms_ = kRedirectDrainTimeoutMs;
    try {
      read_body(&dropped);
    } catch (const EIdException&) {
    }
    timeout_ms_ = saved;
    // redirect_count_ was raised before this pass. With 0 on entry and RedirectMax 3, two
    // redirects are followed and the third redirect answer ends the request. It ends without error
    // or content, as does a 3xx with no Location. Following a redirect cuts response content back
    // to its size at entry.
    if (c_.redirect_count_ < c_.RedirectMax && !r.Location.empty()) {
      if (content_)
        content_->resize(content_start);
      c_.request_.URL = r.Location;
      c_.auth_retries_ = 0;
      c_.auth_proxy_retries_ = 0;
      return Outcome::kGoToURL;
    }
    return Outcome::kJustExit;
  }
  // Every other non-2xx answer becomes a protocol exception. A 401 or 407 is first counted in its
  // retry counter.
  if (digit != 2) {
    // No authentication scheme handler exists: a 401 or 407 only counts the attempt.
    if (code == 401)
      ++c_.auth_retries_;
    if (code == 407)
      ++c_.auth_proxy_retries_;
    raise_protocol_error();
  }
  // A 2xx answer. Whatever arrived is returned even when the backend has already closed.
  if (content_)
    read_body(content_);
  return Outcome::kJustExit;
}

TIdCustomHTTP::TIdCustomHTTP() : socket_(std::make_unique<TcpClient>()) {}
TIdCustomHTTP::~TIdCustomHTTP() = default;

// A positive ReadTimeout is used as is; otherwise 60000 ms.
int TIdCustomHTTP::effective_timeout() const {
  return ReadTimeout > 0 ? ReadTimeout : kDefaultTimeoutMs;
}

bool TIdCustomHTTP::Connected() { return socket_->is_open(); }

// Buffered bytes are dropped with the socket, since they belong to the closed connection.
void TIdCustomHTTP::Disconnect() {
  socket_->close();
  read_buffer_.clear();
  read_pos_ = 0;
}

// response_content is appended to, not replaced. content_start records its size so a redirect can
// cut it back. The loop runs passes until decide() says to exit.
void TIdCustomHTTP::ExecuteRequest(TIdHTTPMethod method, std::string_view url,
                                   const BodySource* source, std::string* response_content) {
  const std::size_t content_start = response_content ? response_content->size() : 0;
  auth_retries_ = 0;
  auth_proxy_retries_ = 0;
  request_.URL = std::string(url);
  request_.Method = method;
  request_.Source = source;
  Protocol p(*this, response_content);
  try {
    for (;;) {
      // Counts each pass before it runs, which decide() compares with RedirectMax.
      ++redirect_count_;
      p.prepare_request();
      p.choose_target();
      p.connect_and_send();
      p.read_response();
      if (p.decide(content_start) == Protocol::Outcome::kJustExit)
        break;
    }
  } catch (...) {
    // On any exception, the connection is closed unless the last response allowed keep-alive, and
    // the exception is rethrown unchanged.
    if (!response_.KeepAlive)
      Disconnect();
    throw;
  }
  if (!response_.KeepAlive)
    Disconnect();
  // The redirect count is reset only when the request returns normally.
  redirect_count_ = 0;
}
