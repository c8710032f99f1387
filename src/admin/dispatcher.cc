/*
 * Turns one admin HTTP request into a complete response. `answer` checks the shutdown flag, then,
 * under the rule table's write hold, picks a page handler by URI or serves an image slot, and
 * turns any exception into a 500 page. After the hold is released it builds the status line and
 * headers: 404, 304 for an unchanged image, or 200/500 with Content-Length, expiry or no-cache,
 * and the pages' extra headers. `dispatch` writes that answer to the client socket and closes it.
 */
#include "admin/dispatcher.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "admin/admin_context.h"
#include "admin/condition_page.h"
#include "admin/login_pages.h"
#include "admin/options_page.h"
#include "admin/rules_page.h"
#include "common/error.h"
#include "common/text.h"
#include "httpserver/header_info.h"
#include "httpserver/server_core.h"
#include "platform/socket.h"
#include "store/app_state.h"
#include "store/record_file.h"
#include "webutil/dates.h"
#include "webutil/krec.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

namespace {

// The response record of one admin request.
struct ResponseRecord {
  // A page answer keeps the defaults, and only the image branch changes them.
  bool isstream = false;
  std::string contenttype = "text/html";
  std::string extraheaders;
  DateTime expires{};          // epoch: no Date/Expires lines
  int64_t lastmodified = 0;    // image file time; 0: never 304
};

std::string error_page(std::string_view type, std::string_view message, bool devmode,
                       std::string_view raw_headers) {
  const std::string what = "(" + escape_html(type) + ") " + escape_html(message);
  std::string page = "<HTML><BODY><B>Reverse Proxy Error</B><BR><BR>" + what;
  if (devmode)
    page += "<PRE size=2><B>" + what + "</B>\r\r" + escape_html(raw_headers) + "</PRE>";
  return page;
}

std::string executable_title(std::string_view product) {
  struct stat info {};
  int64_t when = 0;
  // When stat fails, the time 0 is used.
  if (::stat("/proc/self/exe", &info) == 0) when = static_cast<int64_t>(info.st_mtime);
  return make_window_title(product, when);
}

}  // namespace

std::string make_window_title(std::string_view product, int64_t unix_time) {
  // Uses local time, not UTC. The six digits are YYMMDD, split 3+3, so the title ends in
  // "v1.YYM.MDD".
  std::time_t seconds = static_cast<std::time_t>(unix_time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char digits[40];
  std::snprintf(digits, sizeof digits, "%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                local.tm_mday);
  const std::string d(digits);
  return std::string(product) + " v1." + d.substr(0, 3) + "." + d.substr(3, 3);
}

AdminDispatcher::AdminDispatcher(AppState& app, std::string window_title)
    : app_(app),
      window_title_(window_title.empty() ? executable_title(app.productname)
                                         : std::move(window_title)) {}

void AdminDispatcher::load_images() { images_.load(app_.appdir); }

std::optional<AdminAnswer> AdminDispatcher::answer(THeaderInfo& request, int method) {
  if (app_.shutdownflag.get()) return std::nullopt;
  AdminAnswer result;
  ResponseRecord record;
  Krec out;
  const AdminImage* image = nullptr;
  // The time is taken now in case building `vars` throws. After that it is replaced by the
  // request's own creation time.
  DateTime created = now_seconds();
  {
    // Every page handler runs inside this hold, which ends before any header is built.
    WriteHold hold(app_.rulelock);
    AdminContext ctx{app_, session_, window_title_, created, {}};
    try {
      tGob vars(request);
      created = vars.created();
      ctx.now = created;
      const std::string& path = request.URI;
      if (path == "/" || path.empty()) {
        home_page(ctx, request, out);
      } else if (path == "/login") {
        login_page(ctx, vars, out);
      } else if (path == "/logout") {
        logout_page(ctx, vars, out);
      } else if (path == "/rules") {
        rules_page(ctx, request, vars, out);
      } else if (path == "/act") {
        condition_page(ctx, request, vars, out);
      } else if (path == "/secure") {
        security_page(ctx, request, vars, out);
      } else if (path == "/options") {
        options_page(ctx, request, vars, out);
      } else if (path == "/-i") {
        int32_t slot = -1;
        parse_int32(vars.querypart(0), slot);
        // Only "/-i?0" and "/-i?1" are images, and any other query gives 404. The pointer stays
        // valid after the hold because the slots are only read once loaded.
        if (slot == 0 || slot == 1) {
          image = &images_.slots[slot];
          record.isstream = true;
          record.expires = created + std::chrono::days(30);
          record.lastmodified = image->mtime;
          record.contenttype = std::string(image->content_type());
        } else {
          result.status = 404;
        }
      } else {
        result.status = 404;
      }
      // Headers that the pages added, such as a login cookie, are sent with the answer.
      record.extraheaders = std::move(ctx.extraheaders);
    } catch (const std::exception& e) {
      // Everything the failed handler set up is discarded except its extra headers, so a
      // half-prepared image answer cannot leak into the error page.
      record = ResponseRecord{};
      record.extraheaders = std::move(ctx.extraheaders);
      image = nullptr;
      out.clear();
      out.append(error_page(error_type_name(e), e.what(), app_.devmode, request.RawHeaders));
      result.status = 500;
    } catch (...) {
      record = ResponseRecord{};
      record.extraheaders = std::move(ctx.extraheaders);
      image = nullptr;
      out.clear();
      out.append("<html><body>Error not trapped?!");
      result.status = 500;
    }
  }
  // A shutdown that began during the handler also drops the answer.
  if (app_.shutdownflag.get()) return std::nullopt;

  if (result.status == 404) {
    result.head = std::string(kAdminNotFound);
    return result;
  }
  const std::string date = internetdate(created) + " GMT";
  // Only images set an expiry, 30 days after the request time.
  const bool has_expiry = record.expires > DateTime{};
  // Answers 304 only for an image with a known file time, and only when the If-Modified-Since date
  // parses later than that time.
  if (!request.IfModifiedSince.empty() && record.lastmodified > 0 &&
      parsedate(request.IfModifiedSince, created).time_since_epoch().count() >
          record.lastmodified) {
    result.status = 304;
    result.head = "HTTP/1.0 304 Not Modified\r\nDate: " + date + "\r\n";
    if (has_expiry) result.head += "Expires: " + internetdate(record.expires) + " GMT\r\n";
    result.head += "\r\n";
    return result;
  }
  // Image bytes are copied into the body and flagged so `dispatch` writes head and body
  // separately.
  result.body = image != nullptr ? image->bytes : out.take();
  result.separate_body = image != nullptr;
  result.head = result.status == 500 ? "HTTP/1.0 500 Internal Server Error\r\n"
                                     : "HTTP/1.0 200 OK\r\n";
  result.head += "Content-Type: " + record.contenttype + "\r\n";
  result.head += "Content-Length: " + std::to_string(result.body.size()) + "\r\n";
  if (has_expiry)
    result.head += "Date: " + date + "\r\nExpires: " + internetdate(record.expires) + " GMT\r\n";
  else
    result.head += "Pragma: no-cache\r\n";
  result.head += record.extraheaders;
  result.head += "\r\n";
  // For HEAD the body is cleared after Content-Length was computed, so the length matches the GET
  // answer.
  if (method == kMethodHead) result.body.clear();
  return result;
}

void AdminDispatcher::dispatch(TDXClientThread& client, THeaderInfo& request, int method) {
  std::optional<AdminAnswer> reply = answer(request, method);
  // Without an answer nothing is written and the socket is not closed here.
  if (!reply) return;
  TDXSock& socket = client.Socket;
  if (reply->separate_body) {
    socket.WriteString(reply->head);
    if (!reply->body.empty()) socket.WriteString(reply->body);
  } else {
    socket.WriteString(reply->head + reply->body);
  }
  socket.Close();
}
