// TIdHeaderList, TIdURI, BodySource and TIdCookieManager: the text side of the client.

#include <algorithm>
#include <string>
#include <string_view>

#include "common/text.h"
#include "httpclient/http_client.h"

namespace {

// Splits "Name: value" into trimmed name and value; false when the line has no colon.
bool split_line(std::string_view line, std::string_view* name, std::string_view* value) {
  // Only the first colon splits the line, so a value that holds colons of its own, such as
  // "09:49:37" or "host:8080", stays whole.
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return false;
  *name = trim_blanks(line.substr(0, colon));
  *value = trim_blanks(line.substr(colon + 1));
  return true;
}

}  // namespace

// Scans the lines in order and returns the trimmed value of the first line whose name matches,
// ignoring case. Lines with no colon are skipped. An absent name gives an empty string, the same
// as a present line with an empty value.
std::string TIdHeaderList::Values(std::string_view name) const {
  for (const std::string& line : lines_) {
    std::string_view n, v;
    if (split_line(line, &n, &v) && equal_ignoring_case(n, name))
      return std::string(v);
  }
  return "";
}

// Acts only on the first matching line. A non-empty value rewrites it as "name: value" in the
// caller's spelling of the name and keeps its position. An empty value erases it. Later lines of
// the same name stay. With no match, a non-empty value is appended and an empty one changes
// nothing.
void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    std::string_view n, v;
    if (!split_line(*it, &n, &v) || !equal_ignoring_case(n, name))
      continue;
    if (value.empty()) {
      // Returning right after the erase matters, because `it` is invalid once its line is gone.
      lines_.erase(it);
    } else {
      *it = std::string(name) + ": " + std::string(value);
    }
    return;
  }
  if (!value.empty())
    lines_.push_back(std::string(name) + ": " + std::string(value));
}

// Collects every matching line in stored order, so repeated fields such as Set-Cookie keep their
// sequence. Gives an empty vector when no line matches.
std::vector<std::string> TIdHeaderList::AllValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    std::string_view n, v;
    if (split_line(line, &n, &v) && equal_ignoring_case(n, name))
      out.emplace_back(v);
  }
  return out;
}

// Each line, the last included, gets CRLF. No blank line is added to end a header block, and an
// empty list gives "".
std::string TIdHeaderList::Text() const {
  std::string out;
  for (const std::string& line : lines_) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// Splits on LF and drops one CR before it, so CRLF and bare-LF lines may mix. Empty lines inside
// the text are kept as entries. A final line end adds no empty entry, because the loop stops once
// the rest is empty: "A: 1\r\n" gives just "A: 1".
void TIdHeaderList::SetText(std::string_view text) {
  lines_.clear();
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines_.emplace_back(line);
    if (lf == std::string_view::npos)
      break;
    text.remove_prefix(lf + 1);
  }
}

TIdURI TIdURI::Parse(std::string_view url) {
  TIdURI u;
  auto scheme_end = url.find("://");
  auto first_special = url.find_first_of("/?");
  if (scheme_end != std::string_view::npos && scheme_end < first_special) {
    u.Protocol = std::string(url.substr(0, scheme_end));
    url.remove_prefix(scheme_end + 3);
    std::string_view authority = url.substr(0, url.find_first_of("/?"));
    url.remove_prefix(authority.size());
    // Userinfo ends at the last '@', so the name or password may contain '@'. The password starts
    // after the first ':' of the userinfo.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto colon = userinfo.find(':');
      u.Username = std::string(userinfo.substr(0, colon));
      if (colon != std::string_view::npos)
        u.Password = std::string(userinfo.substr(colon + 1));
    }
    std::string_view port;
    // A bracketed host loses its brackets, and a port is read only from "]:" onward. With no ']',
    // substr(1, npos) keeps the rest, so "[::1" gives host "::1".
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      u.Host =
          std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
      if (close != std::string_view::npos && close + 1 < authority.size() &&
          authority[close + 1] == ':')
        port = authority.substr(close + 2);
    } else {
      // The last colon separates the port: "host:80" gives "host" and "80". With no colon,
      // substr(0, npos) keeps the whole authority as the host.
      auto colon = authority.rfind(':');
      u.Host = std::string(authority.substr(0, colon));
      if (colon != std::string_view::npos)
        port = authority.substr(colon + 1);
    }
    u.Port = std::string(port);
  }
  // Params keeps the leading '?'. A '#' fragment is not split off, so after a query it stays in
  // Params.
  auto query = url.find('?');
  if (query != std::string_view::npos) {
    u.Params = std::string(url.substr(query));
    url = url.substr(0, query);
  }
  // Path keeps its trailing slash: "/dir/sub/page.asp" gives Path "/dir/sub/" and Document
  // "page.asp". With no slash, everything is the Document.
  auto slash = url.rfind('/');
  if (slash == std::string_view::npos) {
    u.Document = std::string(url);
  } else {
    u.Path = std::string(url.substr(0, slash + 1));
    u.Document = std::string(url.substr(slash + 1));
  }
  return u;
}

// Stores the address of `bytes`, not a copy, so that string must outlive the BodySource and every
// send made from it.
BodySource BodySource::memory(const std::string& bytes) {
  BodySource s;
  s.bytes_ = &bytes;
  return s;
}

BodySource BodySource::file(std::string path) {
  BodySource s;
  s.path_ = std::move(path);
  return s;
}

// Keeps only the name=value pair before the first ';', so attributes such as Path are dropped. A
// pair with no '=', or with '=' first, is ignored. A cookie with the same host (ignoring case) and
// the same name (exact case) gets the new value in place and keeps its position. Otherwise the
// cookie is appended.
void TIdCookieManager::AddCookie(std::string_view set_cookie_value, std::string_view host) {
  std::string_view pair = trim_blanks(set_cookie_value.substr(0, set_cookie_value.find(';')));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0)
    return;
  std::string name(trim_blanks(pair.substr(0, eq)));
  std::string value(trim_blanks(pair.substr(eq + 1)));
  for (Cookie& c : cookies_) {
    if (equal_ignoring_case(c.host, host) && c.name == name) {
      c.value = std::move(value);
      return;
    }
  }
  cookies_.push_back({std::string(host), std::move(name), std::move(value)});
}

// Joins the host's cookies in insertion order, e.g. "sid=2; theme=dark". Gives an empty string
// when the host has none, and compose_header then leaves the Cookie line out.
std::string TIdCookieManager::CookieHeader(std::string_view host) const {
  std::string out;
  for (const Cookie& c : cookies_) {
    if (!equal_ignoring_case(c.host, host))
      continue;
    if (!out.empty())
      out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}
