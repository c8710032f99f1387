#pragma once

// The admin port's request handler. One AdminDispatcher serves every GET, POST and HEAD request of
// the admin server: it takes the rule table's write lock, picks the page by path, builds the whole
// answer in memory, releases the lock and only then writes to the socket and closes it.
//
// Thread safety: dispatch() and answer() may be called from any number of connection threads at
// once; the rule table's write lock serialises them. load_images() must run before the admin
// server starts and never again while it runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_images.h"
#include "admin/admin_session.h"

struct AppState;
struct THeaderInfo;
class TDXClientThread;

// One finished admin answer. `head` is the status line and header block (ending in an empty line);
// `body` is sent after it. An image body goes out in a second write; a page goes out with its head
// in one write. HEAD requests carry the head only (the Content-Length still counts the body).
struct AdminAnswer {
  int status = 200;         // 200, 304, 404 or 500
  std::string head;
  std::string body;
  bool separate_body = false;  // image: head and body are two writes
};

class AdminDispatcher {
 public:
  // `window_title` is the program's title shown in every page's navigation column; when empty,
  // it is built from the product name and the executable's modification date.
  explicit AdminDispatcher(AppState& app, std::string window_title = {});
  AdminDispatcher(const AdminDispatcher&) = delete;
  AdminDispatcher& operator=(const AdminDispatcher&) = delete;

  // Loads the two admin pictures from <appdir>/res/imagearray/<n>.gif, .png, .jpg (later names win).
  // Missing files leave an empty GIF slot. Throws only on a file that exists but cannot be read.
  void load_images();

  // Handles one request: `method` is the request record's code (0 GET, 1 POST, 2 HEAD). Writes the
  // answer on client.Socket and closes it. While the program shuts down nothing is written and the
  // connection is left to the server.
  void dispatch(TDXClientThread& client, THeaderInfo& request, int method);

  // The answer dispatch() would write, or nothing while shutting down. Takes and releases the rule
  // table's write lock; every change a page makes is saved before this returns.
  std::optional<AdminAnswer> answer(THeaderInfo& request, int method);

  const AdminImages& images() const { return images_; }
  AdminSession& session() { return session_; }
  const std::string& window_title() const { return window_title_; }

 private:
  AppState& app_;
  const std::string window_title_;
  AdminImages images_;     // filled before the server starts, read-only afterwards
  AdminSession session_;   // guarded by app_.rulelock (write hold)
};

// "vexo Reverse Proxy v1." + yymmdd of `unix_time` (local date) split as "yym.mdd", e.g. a date of
// 14 May 2003 gives "<product> v1.030.514".
std::string make_window_title(std::string_view product, int64_t unix_time);

// The fixed answer for unknown paths and image numbers, the same for every method.
inline constexpr std::string_view kAdminNotFound =
    "HTTP/1.0 404 Not Found\r\n\r\n<HTML><BODY><FONT FACE=Courier>404 Not Found...  :o(";
