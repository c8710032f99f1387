/*
 * Serves one proxied request. It picks the rule, applies the rule's password gate, rebuilds the
 * browser's header for the backend, sends the request with the HTTP client, cleans and edits the
 * backend's header and writes header and body back to the browser. considerresponse holds the rule
 * lock for reading and counts itself as active for the whole exchange. Guard objects close the
 * browser socket and then the backend connection before the lock goes. A failure becomes a problem
 * page with a gateway-timeout or bad-gateway status.
 */
#include "proxy/pipeline.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "httpclient/http_client.h"
#include "httpserver/header_info.h"
#include "httpserver/server_core.h"
#include "platform/socket_error.h"
#include "proxy/debug_log.h"
#include "proxy/header_edit.h"
#include "proxy/password_gate.h"
#include "proxy/proxy_pages.h"
#include "proxy/rule_select.h"
#include "store/app_state.h"
#include "store/rule_model.h"
#include "webutil/dates.h"

namespace {

// Counts the call in the active-request counter that shutdown waits on.
class ActiveRequest {
 public:
  // Because the decrement sits in the destructor, early returns and exceptions lower the counter
  // too.
  explicit ActiveRequest(LockedInt& counter) : counter_(counter) { counter_.increment(); }
  ~ActiveRequest() { counter_.decrement(); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  LockedInt& counter_;
};

// Declared after the backend client and the buffers, so it runs before they are released and
// before the rule lock is let go: the browser's connection closes first (letting the answer
// drain), then the backend connection.
class CloseConnections {
 public:
  CloseConnections(TDXSock& browser, TIdHTTP& backend) : browser_(browser), backend_(backend) {}
  // Locals are destroyed in reverse order of declaration, which is why this guard runs before http
  // and hold. Disconnect's exceptions are swallowed, since one escaping a destructor during
  // unwinding would terminate the program.
  ~CloseConnections() {
    browser_.Close();
    try {
      if (backend_.Connected()) backend_.Disconnect();
    } catch (...) {
      // The backend socket is closed with the client object in any case.
    }
  }
  CloseConnections(const CloseConnections&) = delete;
  CloseConnections& operator=(const CloseConnections&) = delete;

 private:
  TDXSock& browser_;
  TIdHTTP& backend_;
};

// A timeout arrives either as the client's read-timeout exception or as a socket error whose code
// is "timed out".
bool is_backend_timeout(const std::exception& e) {
  if (dynamic_cast<const EIdReadTimeout*>(&e) != nullptr) return true;
  if (auto* s = dynamic_cast<const EIdSocketError*>(&e))
    return s->LastError() == socket_error::kTimedOut;
  return false;
}

// Returns 0 for empty text, more than 10 characters (a sign included), a lone sign, any non-digit
// or a value outside int32. The length limit keeps `v` far from int64 overflow before the range
// test.
int32_t to_int32(std::string_view text) {
  if (text.empty() || text.size() > 10) return 0;
  int64_t v = 0;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return 0;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + (text[i] - '0');
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

// Moves the standard fields from `block` into the client's request properties, in this order.
// A date field with an empty value is neither taken nor converted and stays in the block.
void take_standard_fields(std::string& block, TIdHTTPRequest& out) {
  // Each takefield removes the first matching line, so only what remains afterwards is sent as
  // custom headers. An unparsable Content-Length becomes 0.
  out.Accept = takefield("Accept", block);
  out.AcceptCharSet = takefield("Accept-CharSet", block);
  out.AcceptEncoding = takefield("Accept-Encoding", block);
  out.AcceptLanguage = takefield("Accept-Language", block);
  out.From = takefield("From", block);
  out.Host = takefield("Host", block);
  out.Referer = takefield("Referer", block);
  out.Username = takefield("Username", block);
  out.CacheControl = takefield("Cache-Control", block);
  out.Connection = takefield("Connection", block);
  out.ContentEncoding = takefield("Content-Encoding", block);
  out.ContentLanguage = takefield("Content-Language", block);
  out.ContentLength = to_int32(takefield("Content-Length", block));
  out.ContentType = takefield("Content-Type", block);
  for (auto [name, field] : {std::pair{"Date", &out.Date}, std::pair{"Expires", &out.Expires},
                             std::pair{"Last-Modified", &out.LastModified}}) {
    // The empty-value test comes first, so an empty date line is neither parsed nor taken and is
    // sent on as a custom header.
    if (!fieldvalue(name, block).empty()) *field = parsedate(takefield(name, block));
  }
  out.Pragma = takefield("Pragma", block);
  out.UserAgent = takefield("User-Agent", block);
}

// localtime_r fills a struct owned by the caller instead of shared static storage.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

}  // namespace

// In the URI, control bytes, bytes of 128 and above, space, # % * + < and > become upper-case %XX;
// "/a b" gives "/a%20b". In the query, only bytes up to space and 127 are encoded; "%" is kept.
std::string encode_backend_path(std::string_view uri, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path;
  path.reserve(uri.size() + query.size() + 16);
  for (char ch : uri) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 128 || c == ' ' || c == '#' || c == '%' || c == '*' || c == '+' ||
        c == '<' || c == '>') {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    } else {
      path += ch;
    }
  }
  if (!query.empty()) {
    path += '?';
    for (char ch : query) {
      const auto c = static_cast<unsigned char>(ch);
      // Control bytes, decoded from %0D%0A and the like, would split the request line.
      if (c <= ' ' || c == 127) {
        path += '%';
        path += kHex[c >> 4];
        path += kHex[c & 15];
      } else {
        path += ch;
      }
    }
  }
  return path;
}

// Port 80 is left out, matching sethost.
std::string backend_target(const rule& r) {
  std::string target = r.address;
  if (r.port != 80) {
    target += ':';
    target += std::to_string(r.port);
  }
  return target;
}

// Mods run last, so they see the Host already pointed at the backend and can add back the fields
// removed here. uri mods may rewrite `path`.
std::string prepare_request_header(std::string_view raw_headers, const rule& r, std::string& path,
                                   std::string_view clientip) {
  std::string block = sethost(raw_headers, r);
  block = deletefield(block, "if-modified-since");
  block = deletefield(block, "connection");
  return applymods(r.requestmods, block, path, clientip);
}

// Keeps the status line and then each following line, except keep-alive and proxy-connection
// lines, plus transfer-encoding and content-length when asked. All Connection lines together
// become one "Connection: close". Example: "HTTP/1.1 200 OK\r\nKeep-Alive: x\r\nA: 1\r\n" gives
// "HTTP/1.1 200 OK\r\nA: 1\r\nConnection: close\r\n".
std::string relay_header(std::string_view received, bool drop_transfer_encoding) {
  constexpr std::string_view kClose = "Connection: close\r\n";
  std::string out;
  out.reserve(received.size() + kClose.size());
  size_t at = received.find("\r\n");
  const std::string_view status = received.substr(0, at);
  out.append(status).append("\r\n");
  bool said_close = false;
  // The loop ends when only a final CR LF is left. A line without a colon has an empty name and is
  // kept.
  while (at != std::string_view::npos && at + 2 < received.size()) {
    const size_t begin = at + 2;
    at = received.find("\r\n", begin);
    const std::string_view line = received.substr(begin, at == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : at - begin);
    const size_t colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view() : trim_controls(line.substr(0, colon));
    if (equal_ignoring_case(name, "connection")) {
      if (!said_close) out.append(kClose);
      said_close = true;
    } else if (equal_ignoring_case(name, "keep-alive") ||
               equal_ignoring_case(name, "proxy-connection") ||
               (drop_transfer_encoding && (equal_ignoring_case(name, "transfer-encoding") ||
                                           equal_ignoring_case(name, "content-length")))) {
      // dropped
    } else {
      out.append(line).append("\r\n");
    }
  }
  // Only a status that starts with "HTTP/1.0" and lacks a Connection line gets no close line.
  if (!said_close && !equal_ignoring_case(status.substr(0, 8), "HTTP/1.0"))
    out.append(kClose);
  return out;
}

// The Location base is built from the browser's Host, so redirects point back at the proxy.
// Response mods get an empty path, so "uri" mods act on a header field here.
std::string prepare_response_header(std::string_view received, bool drop_transfer_encoding,
                                    const rule& r, std::string_view request_host,
                                    std::string_view clientip) {
  std::string header = relay_header(received, drop_transfer_encoding);
  if (r.changelocation) {
    std::string base = "http://";
    base += request_host;
    header = rewritelocation(header, base);
  }
  if (r.responsemods.empty()) return header;
  std::string no_path;
  return applymods(r.responsemods, header, no_path, clientip);
}

void considerresponse(AppState& state, TDXClientThread& client, THeaderInfo& request,
                      uint8_t method) {
  // After the shutdown flag is set, the call returns without an answer.
  if (state.shutdownflag.get()) return;
  ActiveRequest active(state.activerequests);
  TDXSock& browser = client.Socket;
  // Held until the answer is written and both connections are closed, so the chosen rule and
  // its modifications cannot change or disappear meanwhile.
  ReadHold hold(state.rulelock);
  // Redirects are not followed, so a Location reaches rewritelocation. Version 1.0 is set at the
  // start of the try block.
  TIdHTTP http;
  http.HandleRedirects = false;
  http.HTTPOptions = {hoForceEncodeParams};
  http.ReadTimeout = state.backend_timeout_ms;
  CloseConnections close_connections(browser, http);

  // Holds the gate target, then the backend host, then the backend host plus path; the problem
  // page shows the last stage reached.
  std::string target;  // what the problem page names: grows as the request is built
  try {
    http.ProtocolVersion = TIdHTTPProtocolVersion::pv1_0;
    const std::string& clientip = browser.PeerAddress();

    const rule* r = findmatch(state.rules, request, clientip);
    if (r == nullptr) {
      browser.WriteString(answerpage(kStatusNotFound, kNoRulePage));
      return;
    }
    if (!r->password.empty()) {
      target = gate_target(request);
      if (std::optional<std::string> answer = password_gate(r->password, request)) {
        browser.WriteString(*answer);
        return;
      }
    }

    target = backend_target(*r);
    std::string path = encode_backend_path(request.URI, request.QueryString);
    std::string block = prepare_request_header(request.RawHeaders, *r, path, clientip);
    // The debug flag is read once here, and the header is copied before take_standard_fields
    // strips it. The flag is checked again before the record is written.
    const bool logging = state.debuglog.get();
    std::string header_sent;
    if (logging) header_sent = block;

    TIdHTTPRequest& out = http.Request();
    take_standard_fields(block, out);
    if (state.prefs.changeuseragent) out.UserAgent = state.prefs.useragent;
    out.CustomHeaders.SetText(block);

    target += path;
    // A spilled upload is streamed from its file; otherwise the body is PostData.
    const BodySource body = request.UploadFileNumber >= 0
                                ? BodySource::file(request.UploadFilePath)
                                : BodySource::memory(request.PostData);
    std::string content;
    std::string error_body;
    bool protocol_error = false;
    try {
      // On a non-success status the client throws, but http.Response() still holds the status and
      // header relayed below.
      http.ExecuteRequest(static_cast<TIdHTTPMethod>(method), target, &body, &content);
    } catch (const EIdHTTPProtocolException& e) {
      // A non-success status is an answer like any other: relay it with its body.
      protocol_error = true;
      error_body = e.ErrorBody();
    }

    const TIdHTTPResponse& response = http.Response();
    std::string received;
    received.reserve(response.StatusLine.size() + 512);
    received += response.StatusLine;
    received += "\r\n";
    received += response.HeaderLines.Text();
    // The client hands over a chunked body decoded (the chunked coding wins over any length it
    // also gives); relayed with its Transfer-Encoding line the browser would read the plain bytes
    // as chunks, so that line goes, and a Content-Length beside it would not count these bytes.
    const bool decoded_chunked =
        lower_ascii(response.TransferEncoding).find("chunked") != std::string::npos;
    std::string header =
        prepare_response_header(received, decoded_chunked, *r, request.Host, clientip);

    if (logging && state.debuglog.get()) {
      const DebugExchange exchange{clientip, path, header_sent, received, header};
      append_debug_record(state.appdir, debug_record(request, exchange, local_now()));
    }

    // For a non-success status the error body stands in for `content`.
    const std::string& relayed_body = protocol_error ? error_body : content;
    std::string answer;
    answer.reserve(header.size() + 2 + relayed_body.size());
    answer += header;
    answer += "\r\n";
    answer += relayed_body;
    browser.WriteLast(answer);  // close_connections closes it right after
  } catch (const std::exception& e) {
    // Backend timeouts get the gateway-timeout status; every other std::exception, including gate
    // and regex errors, gets bad gateway.
    const std::string_view status = is_backend_timeout(e) ? kStatusGatewayTimeout
                                                          : kStatusBadGateway;
    browser.WriteString(answerpage(status, problem_page(error_type_name(e), e.what(), target)));
  } catch (...) {
    // Exceptions not derived from std::exception get the internal-error page.
    browser.WriteString(answerpage(kStatusInternalError, kNotTrappedPage));
  }
}

// The counter is bumped after the call whatever happened, even after an early return at shutdown
// or an error page. Other method codes are not counted.
void serve_proxied(AppState& state, TDXClientThread& client, THeaderInfo& request,
                   uint8_t method) {
  considerresponse(state, client, request, method);
  switch (method) {
    case kProxyHead: state.headcount.increment(); break;
    case kProxyGet: state.getcount.increment(); break;
    case kProxyPost: state.postcount.increment(); break;
    default: break;
  }
}
