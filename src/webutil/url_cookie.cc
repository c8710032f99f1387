/*
 * Converts text for URLs, cookies and HTML. urldecode and urlencode are the URL codings.
 * cookievalue reads cookies, and setcookieline writes them, dating through cookiedate and encoding
 * through urlencode. redirectpage rebuilds a Krec into a script page, and the last four functions
 * replace HTML special characters and line breaks.
 */
#include "webutil/url_cookie.h"

#include <cmath>

#include "common/text.h"
#include "webutil/dates.h"
#include "webutil/krec.h"

namespace {

// Removes every LF and writes every CR as `cr`.
std::string replace_cr(std::string_view text, std::string_view cr) {
  // Used by crtoentity and crtobr. An LF is dropped whether or not it follows a CR, so CR LF
  // becomes a single replacement.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') continue;
    if (c == '\r') {
      out.append(cr);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // The reported position counts from 1.
      throw EConvertError("Invalid URL encoded character at position " + std::to_string(i + 1));
    }
  }
  return out;
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so bytes from 0x80 up index kHex correctly: 0xE9 gives "%e9".
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '-' || c == '.' || c == '@' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble, then low nibble: "&", which is 0x26, becomes "%26".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cookievalue(std::string_view name, std::string_view cookie_header, bool decode) {
  std::string search(name);
  search.push_back('=');
  const size_t at = cookie_header.find(search);
  if (at == std::string_view::npos) return "";
  // Only the first hit is examined. In "xid=1; id=2", the search for "id=" lands inside "xid=", so
  // the result is empty, not "2".
  if (at > 0 && cookie_header[at - 1] != ' ' && cookie_header[at - 1] != ';') return "";
  const size_t start = at + search.size();
  // The value ends at a blank, at a ";", or at the end of the header.
  size_t end = cookie_header.find_first_of(" ;", start);
  if (end == std::string_view::npos) end = cookie_header.size();
  const std::string_view value = cookie_header.substr(start, end - start);
  return decode ? urldecode(value) : std::string(value);
}

std::string setcookieline(std::string_view name, std::string_view value, std::string_view domain,
                          std::string_view path, double lifetime_days, bool secure,
                          bool http_only, bool encode) {
  return setcookieline(name, value, domain, path, lifetime_days, secure, http_only, encode,
                       std::chrono::system_clock::now());
}

std::string setcookieline(std::string_view name, std::string_view value, std::string_view domain,
                          std::string_view path, double lifetime_days, bool secure,
                          bool http_only, bool encode, std::chrono::system_clock::time_point now) {
  // The negated comparison also refuses NaN.
  if (!(lifetime_days < 30000)) throw Exception("COOKIESTRING EXPIRES IS EXCESSIVE");
  std::string line = "Set-Cookie: ";
  line.append(name);
  line.push_back('=');
  line.append(encode ? urlencode(value) : std::string(value));
  line.append("; version=1;");
  if (lifetime_days > 0) {
    // Days become rounded seconds: 1.5 days gives 129600. That number is written as max-age and
    // added to `now`, floored to seconds, for the expires date.
    const long long seconds = std::llround(lifetime_days * 86400.0);
    const auto expiry = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(seconds);
    line.append(" max-age=" + std::to_string(seconds) + ";");
    // cookiedate writes no zone, so " GMT" is added here.
    line.append(" expires=" + cookiedate(expiry) + " GMT;");
  }
  if (!path.empty()) {
    line.append(" path=");
    line.append(path);
    line.push_back(';');
  }
  if (!domain.empty()) {
    line.append(" domain=");
    line.append(domain);
    line.push_back(';');
  }
  if (secure) line.append(" secure;");
  // HttpOnly is the last attribute and has no ";" after it.
  if (http_only) line.append(" HttpOnly");
  line.append("\r\n");
  return line;
}

void redirectpage(std::string_view address, Krec& out) {
  // Clearing first makes this script the whole page.
  out.clear();
  out.append("<html><head><title>Loading...</title>", "<script language=\"javascript\">",
             "\r\n<!--\r\n", "function callgonow(){setTimeout(\"gouri()\",0)}", "\r\n",
             "function gouri(){window.location.href = ");
  // The address goes into the script's string literal here, and unquoted into the href below.
  out.append("\"", address, "\"}");
  out.append("\r\n//-->\r\n</script>\r\n",
             "</head><body onLoad=\"callgonow()\"><table border=0 width=100% height=100%><tr><td>"
             "<center><font face=verdana,arial size=1><a href=",
             address, ">Loading...</a></td></tr></table></body></html>");
}

std::string htmlescape(std::string_view text) { return escape_html(text, "&<>"); }

std::string crtoentity(std::string_view text) { return replace_cr(text, "&#13;"); }

std::string entitytocrlf(std::string_view text) {
  // Scans for non-overlapping entities. Text between them is copied as is, and text without any
  // entity is returned whole.
  static constexpr std::string_view kEntity = "&#13;";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(kEntity, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append("\r\n");
    pos = at + kEntity.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string crtobr(std::string_view text) { return replace_cr(text, "<BR>"); }
