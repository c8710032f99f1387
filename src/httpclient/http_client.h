#pragma once

// Backend HTTP client. A TIdHTTP sends one request over one plain TCP connection and reads back
// the status line, the header lines and the body:
//
//   TIdHTTP http;
//   http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
//   http.ReadTimeout = 60000;
//   http.Request().Host = "www.example.org";
//   http.Request().CustomHeaders.SetText(block);
//   std::string body;
//   try {
//     http.ExecuteRequest(TIdHTTPMethod::kGet, "http://10.0.0.5:8080/a?b=c", nullptr, &body);
//   } catch (const EIdHTTPProtocolException& e) { /* non-2xx: e.ErrorBody() holds the body */ }
//   relay(http.Response().StatusLine, http.Response().HeaderLines.Text(), body);
//
// It never follows a redirect unless HandleRedirects is set, never answers an authentication
// challenge, sends Host exactly as the caller set it, and has no TLS ("https" URLs fail before
// connecting). Every wait (connect, send, each read) is bounded by ReadTimeout.
//
// Thread safety: a client object belongs to one thread; clients share no state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

class TcpClient;

// Errors ------------------------------------------------------------------------------------

VEXO_ERROR_CLASS(EIdException, VexoError);

// A socket failure: message "Socket Error # <code>" CR LF "<text of the code>." e.g.
// "Socket Error # 10061\r\nConnection refused.".
class EIdSocketError : public EIdException {
 public:
  explicit EIdSocketError(int code);
  int LastError() const { return code_; }
  const char* type_name() const noexcept override { return "EIdSocketError"; }

 private:
  int code_;
};

// The backend closed the connection while the status line or a chunked body was awaited.
// Message "Connection Closed Gracefully.".
VEXO_ERROR_CLASS(EIdConnClosedGracefully, EIdException);
// A read waited longer than the time-out. Message "Read Timeout".
VEXO_ERROR_CLASS(EIdReadTimeout, EIdException);
// The URL names no port and a protocol other than http or https. Empty message.
VEXO_ERROR_CLASS(EIdUnknownProtocol, EIdException);
// The URL's protocol is https, which this client cannot speak. "IOHandler value is not valid".
VEXO_ERROR_CLASS(EIdIOHandlerPropInvalid, EIdException);

class EIdProtocolReplyError : public EIdException {
 public:
  EIdProtocolReplyError(int error_code, const std::string& message)
      : EIdException(message), error_code_(error_code) {}
  int ErrorCode() const { return error_code_; }
  const char* type_name() const noexcept override { return "EIdProtocolReplyError"; }

 private:
  int error_code_;
};

// A response other than 2xx, or one carrying a Location field. The message is the status line;
// ErrorBody() holds the response body as far as it could be read (empty for HEAD, 1xx, 204, 304).
class EIdHTTPProtocolException : public EIdProtocolReplyError {
 public:
  EIdHTTPProtocolException(int error_code, const std::string& status_line, std::string error_body)
      : EIdProtocolReplyError(error_code, status_line), error_body_(std::move(error_body)) {}
  const std::string& ErrorBody() const { return error_body_; }
  const char* type_name() const noexcept override { return "EIdHTTPProtocolException"; }

 private:
  std::string error_body_;
};

// Header list -------------------------------------------------------------------------------

// Ordered header lines "Name: value". Names are compared case-insensitively; lookups find the
// first line of a name.
class TIdHeaderList {
 public:
  const std::vector<std::string>& Lines() const { return lines_; }
  int Count() const { return static_cast<int>(lines_.size()); }
  void Clear() { lines_.clear(); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }

  // Value of the first line named `name`, trimmed of blanks; empty when there is none.
  std::string Values(std::string_view name) const;
  // Replaces the first line named `name` in place, appends "name: value" when there is none,
  // and deletes that first line when `value` is empty.
  void SetValue(std::string_view name, std::string_view value);
  // Values of every line named `name`, in order.
  std::vector<std::string> AllValues(std::string_view name) const;

  // Every line followed by CR LF ("" for an empty list).
  std::string Text() const;
  // Replaces the lines with those of `text`, split at LF with a CR before it dropped. A final
  // line end does not add an empty line.
  void SetText(std::string_view text);

 private:
  std::vector<std::string> lines_;
};

// URL ---------------------------------------------------------------------------------------

// The parts of a URL "protocol://user:password@host:port/path/document?params". Path keeps its
// leading and trailing "/"; Params keeps its "?" and everything after it (a "#" included, since
// callers put decoded query text there). An IPv6 host is given as "[::1]" and stored without
// brackets. Port is the text as written, empty when absent.
struct TIdURI {
  std::string Protocol;
  std::string Host;
  std::string Port;
  std::string Path;
  std::string Document;
  std::string Params;
  std::string Username;
  std::string Password;

  static TIdURI Parse(std::string_view url);
};

// Request and response ----------------------------------------------------------------------

enum class TIdHTTPMethod { kHead = 0, kGet, kPost, kOptions, kTrace, kPut, kDelete, kConnect };
enum class TIdHTTPProtocolVersion { pv1_0, pv1_1 };
enum TIdHTTPOption { hoInProcessAuth, hoKeepOrigProtocol, hoForceEncodeParams };
using TIdHTTPOptions = std::set<TIdHTTPOption>;

// The body of a POST or PUT: bytes borrowed from memory, or a file read and sent in blocks (never
// loaded whole). A memory source must outlive the ExecuteRequest call.
class BodySource {
 public:
  static BodySource memory(const std::string& bytes);
  static BodySource file(std::string path);

  bool is_file() const { return bytes_ == nullptr; }
  const std::string& bytes() const { return *bytes_; }
  const std::string& path() const { return path_; }

 private:
  BodySource() = default;
  const std::string* bytes_ = nullptr;
  std::string path_;
};

// Date-time fields are UTC seconds; the epoch itself (the default) means unset.
struct TIdHTTPRequest {
  // Written as the header line in the comment when non-empty (dates: when > 0; ContentLength:
  // when >= 0). Dates are written as "Sun, 6 Nov 1994 09:49:37 +0100" in local time.
  std::string Connection;           // "Connection"
  std::string ContentVersion;       // "Content-Version"
  std::string ContentEncoding;      // "Content-Encoding"
  std::string ContentLanguage;      // "Content-Language"
  std::string ContentType;          // "Content-Type"
  int64_t ContentLength = -1;       // "Content-Length"; replaced by the body size for POST and PUT,
                                    // by -1 for every other method
  std::string CacheControl;         // "Cache-control"
  std::chrono::sys_seconds Date{};  // "Date"
  std::chrono::sys_seconds Expires{};       // "Expires"
  std::string Pragma;                       // "Pragma"
  std::string ProxyConnection;              // "Proxy-Connection"
  std::string Host;                         // "Host", sent as given, never derived from the URL
  std::string Accept;                       // "Accept"
  std::string AcceptCharSet;                // "Accept-Charset"
  std::string AcceptEncoding;               // "Accept-Encoding"
  std::string AcceptLanguage;               // "Accept-Language"
  std::string From;                         // "From"
  std::string Referer;                      // "Referer"
  std::string UserAgent;                    // "User-Agent"
  std::chrono::sys_seconds LastModified{};  // "If-Modified-Since"

  // Lines appended after the entity lines; a named request line above replaces a line of the
  // same name here in place. Empty lines are skipped.
  TIdHeaderList CustomHeaders;
  // Sent only as "Authorization: Basic ..." when BasicAuthentication is set.
  std::string Username;
  std::string Password;
  bool BasicAuthentication = false;

  // Set by ExecuteRequest.
  TIdHTTPMethod Method = TIdHTTPMethod::kGet;
  std::string URL;
  const BodySource* Source = nullptr;
};

struct TIdHTTPResponse {
  std::string StatusLine;  // as received, without its line end
  int StatusCode = -1;     // from StatusLine; -1 when it does not parse
  TIdHTTPProtocolVersion StatusVersion = TIdHTTPProtocolVersion::pv1_1;
  TIdHeaderList HeaderLines;  // in the order received
  // Parsed from HeaderLines.
  std::string Connection;
  std::string ProxyConnection;
  std::string Location;
  std::string TransferEncoding;
  int64_t ContentLength = -1;
  bool HasLengthField = false;
  std::vector<std::string> WWWAuthenticate;
  std::vector<std::string> ProxyAuthenticate;
  bool KeepAlive = false;
};

// Cookies taken from Set-Cookie and Set-Cookie2 lines, kept per host. Sent back as a "Cookie"
// line only to the same host, which happens only when a redirect is followed.
class TIdCookieManager {
 public:
  void AddCookie(std::string_view set_cookie_value, std::string_view host);
  // "name=value; name2=value2" of the cookies held for `host`; empty when none.
  std::string CookieHeader(std::string_view host) const;

 private:
  struct Cookie {
    std::string host, name, value;
  };
  std::vector<Cookie> cookies_;
};

// Client ------------------------------------------------------------------------------------

class TIdCustomHTTP {
 public:
  TIdCustomHTTP();
  virtual ~TIdCustomHTTP();
  TIdCustomHTTP(const TIdCustomHTTP&) = delete;
  TIdCustomHTTP& operator=(const TIdCustomHTTP&) = delete;

  // Settings, read at each ExecuteRequest.
  int Port = 80;     // current connection target, taken from the URL
  std::string Host;  // current connection target, taken from the URL
  TIdHTTPProtocolVersion ProtocolVersion = TIdHTTPProtocolVersion::pv1_1;
  // Follow 3xx answers and Location fields (the body of each is dropped); after RedirectMax
  // requests the last such answer is returned without its body. False: they raise.
  bool HandleRedirects = false;
  int RedirectMax = 15;
  int AuthRetries = 3;  // no authentication handler exists, so 401 and 407 always raise
  bool AllowCookies = true;
  TIdHTTPOptions HTTPOptions = {hoForceEncodeParams};  // kept for callers; URLs go out as given
  // Idle time-out in milliseconds for connecting, for each wait while sending and for each read;
  // 0 or less means the 60000 ms default (no wait is unbounded).
  int ReadTimeout = 60000;

  TIdHTTPRequest& Request() { return request_; }
  const TIdHTTPResponse& Response() const { return response_; }
  const TIdURI& URL() const { return uri_; }
  const TIdCookieManager* CookieManager() const { return cookies_.get(); }

  // Sends `method` for `url` (absolute "http://host[:port]/path?query") with the body of `source`
  // (POST and PUT only; nullptr for none) and appends the answer body to `response_content`
  // (may be nullptr: the body is then not read). Returns normally for a 2xx answer (after any 1xx
  // interim answers). Throws EIdHTTPProtocolException for any other status or a Location field,
  // EIdSocketError (10060 when connecting times out), EIdReadTimeout, EIdConnClosedGracefully
  // (closed before the status line or inside a chunked body), EIdIOHandlerPropInvalid (https),
  // EIdUnknownProtocol, EIdException (method not allowed for HTTP 1.0; unreadable body file;
  // header too large; bad port number). An error answer's body is read with a 2000 ms idle
  // time-out into ErrorBody; HEAD, 1xx, 204 and 304 answers have none and are never waited for.
  // Whatever happens, Response() keeps the status line and header read so far, and
  // `response_content` gets no bytes of an error answer.
  void ExecuteRequest(TIdHTTPMethod method, std::string_view url, const BodySource* source,
                      std::string* response_content);

  // False once a read has seen the backend close (the socket is then closed too).
  bool Connected();
  void Disconnect();

 private:
  class Protocol;
  friend class Protocol;

  int effective_timeout() const;

  TIdHTTPRequest request_;
  TIdHTTPResponse response_;
  TIdURI uri_;
  int redirect_count_ = 0;
  int auth_retries_ = 0;
  int auth_proxy_retries_ = 0;
  std::unique_ptr<TIdCookieManager> cookies_;  // absent until the first response
  std::unique_ptr<TcpClient> socket_;
  std::string read_buffer_;  // bytes received and not yet consumed
  std::size_t read_pos_ = 0;
};

// The class the proxy creates: one object per proxied request.
class TIdHTTP : public TIdCustomHTTP {};
