/*
 * Builds the HTML answers the proxy writes itself. answerpage wraps any body in a complete
 * HTTP/1.0 response with its Content-Length. problem_page builds the error body from the failure
 * type, message and request target, all three HTML-escaped, adding one sentence for socket errors.
 */
#include "proxy/proxy_pages.h"

#include <charconv>

#include "common/text.h"

const std::string_view kNoRulePage =
    "<HTML><BODY><table width=400 border=0><tr><td><font face=verdana,arial size=1><B>Request "
    "does not match any reverse proxy rules.</B><BLOCKQUOTE>The administrator must setup at least "
    "one \"catch all\" rule that points to a web server. More specific rules can then be given "
    "greater priority to point to locations other than a default page/site.</BLOCKQUOTE></table>";

const std::string_view kNotTrappedPage = "<HTML><BODY>Reverse Proxy error not trapped!";

// to_chars writes the decimal length into a 24-byte buffer, enough for any size_t, so a 5-byte
// body gives "Content-Length: 5"; the reserve covers the fixed header text plus status and body.
std::string answerpage(std::string_view status, std::string_view body) {
  char len[24];
  auto [end, ec] = std::to_chars(len, len + sizeof len, body.size());
  (void)ec;
  std::string out;
  out.reserve(96 + status.size() + body.size());
  out.append("HTTP/1.0 ").append(status).append("\r\nContent-Type: text/html\r\nContent-Length: ");
  out.append(len, end).append("\r\nPragma: no-cache\r\n\r\n").append(body);
  return out;
}

std::string problem_page(std::string_view type_name, std::string_view message,
                         std::string_view target) {
  const std::string safe_target = escape_html(target);
  std::string page =
      "<html><body><font face=verdana,arial size=1><U>vexo Reverse Proxy Reports a "
      "Problem</U><BR><BR><table border=0 width=400><tr><td bgcolor=dddddd><font "
      "face=verdana,arial size=1>";
  page += escape_html(type_name);
  page += "</td><td bgcolor=EEEEEE><font face=verdana,arial size=1>";
  page += escape_html(message);
  page +=
      "</td></tr><tr><td bgcolor=EEEEEE colspan=2><font face=verdana,arial size=1>Request failed "
      "for: ";
  page += safe_target;
  // The type name is compared without regard to case, so only socket errors get the sentence about
  // the server, as the closed-connection test checks.
  if (equal_ignoring_case(type_name, "EIdSocketError")) {
    page += "<BR><BR>This is typically a problem with the server responsible for \"";
    page += safe_target;
    page += "\", or it's connection to the reverse proxy.";
  }
  page += "</td></tr><table>";
  return page;
}
