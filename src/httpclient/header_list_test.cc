/*
 * Tests pin down the text helpers with exact expected strings: header list lookup, replacement and
 * line splitting; URL parsing of absolute, bracketed, userinfo and relative forms; cookie storage
 * per host; and the message text and type names of the exception classes. Each test builds its own
 * objects, so changes to spacing, case handling or line endings in the helpers show up here.
 */
#include <gtest/gtest.h>

#include "httpclient/http_client.h"

namespace {

TEST(TIdHeaderListTest, NamedAccessIsCaseInsensitiveAndFirstWins) {
  TIdHeaderList h;
  // Mixes CRLF and bare-LF endings with a trailing blank after "first". The final CRLF adds no
  // fifth line, so four lines result.
  h.SetText("Set-Cookie: a=1\r\nX-One: first \r\nset-cookie: b=2\nx-one: second\r\n");
  ASSERT_EQ(h.Count(), 4);
  EXPECT_EQ(h.Values("X-ONE"), "first");
  EXPECT_EQ(h.AllValues("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Values("Absent"), "");

  h.SetValue("x-one", "replaced");  // first line of the name, in place
  h.SetValue("New", "appended");
  h.SetValue("SET-COOKIE", "");  // deletes only the first
  // The replaced line keeps the caller's lowercase name and its first position. The first
  // set-cookie line is gone, and New sits at the end.
  EXPECT_EQ(h.Text(), "x-one: replaced\r\nset-cookie: b=2\r\nx-one: second\r\nNew: appended\r\n");
  h.SetValue("Missing", "");  // nothing to delete, nothing added
  EXPECT_EQ(h.Count(), 4);
}

TEST(TIdHeaderListTest, SetTextKeepsInnerEmptyLinesAndDropsFinalLineEnd) {
  TIdHeaderList h;
  // The blank middle line stays as an empty entry, and the last line needs no line end.
  h.SetText("A: 1\r\n\r\nB: 2");
  EXPECT_EQ(h.Lines(), (std::vector<std::string>{"A: 1", "", "B: 2"}));
  h.SetText("");
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.Text(), "");
}

TEST(TIdURITest, Parse) {
  struct Row {
    const char* url;
    TIdURI want;
  };
  // Expected fields follow TIdURI's member order: Protocol, Host, Port, Path, Document, Params,
  // Username, Password. The first row also shows that "#x" stays inside Params.
  const Row rows[] = {
      {"http://backend:8080/dir/sub/page.asp?a=1&b=%20#x",
       {"http", "backend", "8080", "/dir/sub/", "page.asp", "?a=1&b=%20#x", "", ""}},
      {"http://10.0.0.5", {"http", "10.0.0.5", "", "", "", "", "", ""}},
      {"http://host?q=/x", {"http", "host", "", "", "", "?q=/x", "", ""}},
      {"HTTPS://user:pw@host/", {"HTTPS", "host", "", "/", "", "", "user", "pw"}},
      {"http://[::1]:81/a", {"http", "::1", "81", "/", "a", "", "", ""}},
      {"http://[fe80::1]/", {"http", "fe80::1", "", "/", "", "", "", ""}},
      {"/next/page?x", {"", "", "", "/next/", "page", "?x", "", ""}},
      {"page.html", {"", "", "", "", "page.html", "", "", ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    TIdURI u = TIdURI::Parse(r.url);
    EXPECT_EQ(u.Protocol, r.want.Protocol);
    EXPECT_EQ(u.Host, r.want.Host);
    EXPECT_EQ(u.Port, r.want.Port);
    EXPECT_EQ(u.Path, r.want.Path);
    EXPECT_EQ(u.Document, r.want.Document);
    EXPECT_EQ(u.Params, r.want.Params);
    EXPECT_EQ(u.Username, r.want.Username);
    EXPECT_EQ(u.Password, r.want.Password);
  }
}

TEST(TIdCookieManagerTest, KeepsLatestValuePerHostAndName) {
  TIdCookieManager m;
  // Attributes after ';' are dropped. "A.EXAMPLE" matches "a.example". The second sid replaces the
  // first in place. The pair without '=' is ignored, and b.example's cookie is kept apart.
  m.AddCookie("sid=1; Path=/; HttpOnly", "a.example");
  m.AddCookie("theme=dark", "A.EXAMPLE");
  m.AddCookie("sid=2", "a.example");
  m.AddCookie("other=x", "b.example");
  m.AddCookie("no-equals-sign", "a.example");
  EXPECT_EQ(m.CookieHeader("a.example"), "sid=2; theme=dark");
  EXPECT_EQ(m.CookieHeader("c.example"), "");
}

TEST(EIdSocketErrorTest, MessageNamesCodeAndText) {
  // The message is "Socket Error # ", the code, CRLF, then the platform text for that code with a
  // period.
  EIdSocketError e(10061);
  EXPECT_STREQ(e.what(), "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(e.LastError(), 10061);
  EXPECT_EQ(error_type_name(e), "EIdSocketError");
  EXPECT_EQ(error_type_name(EIdHTTPProtocolException(404, "HTTP/1.0 404 Not Found", "")),
            "EIdHTTPProtocolException");
}

}  // namespace
