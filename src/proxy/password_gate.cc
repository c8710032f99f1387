/*
 * Decides requests for a password-protected rule and builds the pages it answers with. A cookie
 * equal to the password lets the request pass; a posted form carrying the right password gets an
 * answer that sets that cookie and reloads the same target; anything else gets the form. The
 * target is escaped into both pages.
 */
#include "proxy/password_gate.h"

#include <string>

#include "common/text.h"
#include "httpserver/header_info.h"
#include "proxy/proxy_pages.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

namespace {

constexpr std::string_view kCookieName = "vexoRPKS";

// For an unquoted attribute value: besides the HTML specials, the blanks that would end the value
// (and let the rest open attributes of its own) become numeric entities.
constexpr std::string_view kUnquotedAttributeSpecials = "&<>\" \t\n\r\f";

}  // namespace

std::string gate_target(const THeaderInfo& request) {
  std::string target = request.URI;
  if (!request.QueryString.empty()) target.append("?").append(request.QueryString);
  return target;
}

// The hidden field vexoRPvalid=1 is what password_gate requires, together with mypass, before it
// accepts a post.
std::string password_page(std::string_view target) {
  std::string page =
      "<HTML><BODY><FONT FACE=Verdana,Arial SIZE=1><BR><BR><BR><BR><BLOCKQUOTE>Password "
      "required:<form action=\"";
  page += escape_html(target);
  page +=
      "\" method=\"post\"><input type=\"hidden\" name=\"vexoRPvalid\" value=\"1\"><input "
      "type=\"password\" name=\"mypass\" size=20><BR><BR><INPUT TYPE=\"submit\" NAME=\"Submit\" "
      "VALUE=\"Submit\"></FORM></BLOCKQUOTE>";
  return page;
}

// The target appears twice: quoted in the meta refresh, and unquoted in the link's href, which
// therefore escapes blanks as well.
std::string reload_page(std::string_view target) {
  std::string page =
      "<html><head><title>Loading...</title><meta http-equiv=\"refresh\" content=\"0; url=";
  page += escape_html(target);
  page +=
      "\"></head><body><table border=0 width=100% height=100%><tr><td><center><font "
      "face=verdana,arial size=1><a href=";
  page += escape_html(target, kUnquotedAttributeSpecials);
  page += ">Loading...</a></td></tr></table></body></html>";
  return page;
}

// Content-Length is taken from the reload page built first. The CR LF appended after
// setcookieline's line ends the header.
std::string cookie_answer(std::string_view password, std::string_view target) {
  const std::string page = reload_page(target);
  std::string out = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nPragma: no-cache\r\n";
  out += setcookieline(kCookieName, password, "", "/", 0, false, false, false);
  out += "\r\n";
  out += page;
  return out;
}

// The cookie is tested first, so a passing request never has its form read.
std::optional<std::string> password_gate(std::string_view password, THeaderInfo& request) {
  if (equal_ignoring_case(cookievalue(kCookieName, request.Cookie, false), password)) return std::nullopt;
  const std::string target = gate_target(request);
  tGob vars(request);
  // The cookie answer stores the rule's password, not the typed one, so the case folding in the
  // cookie test covers any typed spelling.
  if (vars.formvalue("vexoRPvalid") == "1" && equal_ignoring_case(vars.formvalue("mypass"), password))
    return cookie_answer(password, target);
  return answerpage(kStatusOk, password_page(target));
}
