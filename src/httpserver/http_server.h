#pragma once

// TDXHTTPServerCore: reads HTTP requests from a connection into THeaderInfo and hands each to the
// handler registered for its method. The handler writes the complete answer (status line, header
// lines, blank line, body) itself through client.Socket; the server adds nothing to a handled
// request. Some requests are answered by the server itself: byte ranges (406), bodies above
// 10485760 bytes (413), Transfer-Encoding (411), malformed header lines and conflicting
// Content-Length lines (400), and methods without a handler (400 "Unsupported Method").
//
// Wiring: set OnNewConnect to call ServeSession of the same server, e.g.
//   server.OnNewConnect = [&server](TDXClientThread& c) { server.ServeSession(c); };
//
// Thread safety: register handlers and set properties before Start. ServeSession runs on
// connection threads; each session owns its THeaderInfo.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/header_info.h"
#include "httpserver/request_parser.h"
#include "httpserver/server_core.h"

// Status line text of the server's own replies: "400 Bad Request"; unknown codes give
// "500 Internal Server Error".
std::string StatusText(int code);

// The server's own answers, complete with status line and no header lines.
// Error page: "HTTP/1.0 <StatusText(code)>", a blank line and the page naming the status and
// `message` (inserted as given: callers pass their own text, never request bytes).
std::string server_error_page(int code, std::string_view message);
// "400 Bad Request" page naming the method, HTML-escaped.
std::string unsupported_method_page(std::string_view method);

class TDXHTTPServerCore : public TDXServerCore {
 public:
  // Per-method handler. `keep_alive` enters as SupportKeepAlive(); the handler may clear it.
  using BasicHandler =
      std::function<void(TDXClientThread& client, THeaderInfo& request, bool& keep_alive)>;
  // Catch-all handler for methods without a registered one; `handled` enters false.
  using OtherHandler =
      std::function<void(TDXClientThread& client, THeaderInfo& request, bool& handled)>;

  // A body larger than this goes to a temporary file under <appdir>/tempup/.
  static constexpr int kSpillSize = 131072;
  // Bytes a client may send beyond its Content-Length before the session is dropped.
  static constexpr int kOverrunAllowance = 32768;
  // The header block must be complete this long after the connection starts (default 60000).
  void set_header_deadline_ms(int ms) { header_deadline_ms_ = ms; }
  // A body that receives no byte for this long ends the session without a reply (default 30000).
  void set_body_idle_ms(int ms) { body_idle_ms_ = ms; }

  TDXHTTPServerCore();
  // Stops the server and waits for the connections being served (they use the handlers).
  ~TDXHTTPServerCore() override;

  // Registers `handler` for `method` (compared with the upper-cased request method). Replaces the
  // handler of an existing entry, otherwise appends one. An entry with an empty handler still
  // counts as handled (nothing is written).
  void set_handler(std::string_view method, BasicHandler handler);
  void OnCommandGET(BasicHandler handler) { set_handler("GET", std::move(handler)); }
  void OnCommandPOST(BasicHandler handler) { set_handler("POST", std::move(handler)); }
  void OnCommandHEAD(BasicHandler handler) { set_handler("HEAD", std::move(handler)); }
  OtherHandler OnCommandOther;

  // When false (the default), a connection ends after its first request.
  void set_SupportKeepAlive(bool on) { support_keep_alive_ = on; }
  bool SupportKeepAlive() const { return support_keep_alive_; }

  // Program folder without a trailing slash; large bodies go to <appdir>/tempup/<n>. Empty means
  // the current directory.
  void set_appdir(std::string appdir) { appdir_ = std::move(appdir); }
  const std::string& appdir() const { return appdir_; }

  // Serves the requests of one connection on the calling thread and returns when the connection
  // is to be closed (the caller closes it). A temporary body file is removed on every path. An
  // exception from a handler propagates after that clean-up.
  void ServeSession(TDXClientThread& client);

 private:
  struct Entry {
    std::string method;
    BasicHandler handler;
  };

  std::vector<Entry> handlers_;
  bool support_keep_alive_ = false;
  int header_deadline_ms_ = 60000;
  int body_idle_ms_ = 30000;
  std::string appdir_;
};
