/*
 * Table-driven checks for the web helpers: URL decoding and encoding, cookie lookup in a Cookie
 * header, Set-Cookie line building at a fixed clock, the script redirect page written into a Krec,
 * CR/LF and entity conversions, and the Krec buffer. Each table case runs under SCOPED_TRACE so a
 * failing row names its input. Decoding and cookie parsing report bad escapes by throwing
 * EConvertError. Setcookieline takes the current time as a parameter so that the expires text can
 * be compared exactly.
 */
#include "webutil/url_cookie.h"

#include <gtest/gtest.h>

#include "webutil/dates.h"
#include "webutil/krec.h"

namespace {

using namespace std::chrono;

// In decoding, '+' becomes a space and %XX takes hex digits in either case. A doubled "%%" yields
// one '%'. The last row builds its expected value with an explicit length so that the decoded NUL
// byte is kept and compared.
TEST(UrlCodingTest, DecodeTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a+b", "a b"},
      {"%21x", "!x"},
      {"100%%", "100%"},
      {"%2F%2f", "//"},
      {"%e9", "\xe9"},
      {"%00z", std::string("\0z", 2)},
  };
  for (const Case& c : cases) {
    // Labels any failure in this iteration with the input, because the loop body is otherwise the
    // same for every row.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urldecode(c.in), c.out);
  }
}

// A lone '%', a truncated escape, non-hex digits and a '+' inside an escape must each throw.
// Type_name pins the reported error name, not only the catch type.
TEST(UrlCodingTest, MalformedEscapeThrowsConvertError) {
  for (const char* bad : {"%", "a%2", "%zz", "%2g", "x%+1"}) {
    SCOPED_TRACE(bad);
    try {
      urldecode(bad);
      // Reached only when urldecode returned normally.
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.type_name(), "EConvertError");
    }
  }
}

// In encoding, a space becomes '+', other bytes become lowercase %xx, and the listed punctuation
// and letters and digits pass through unchanged.
TEST(UrlCodingTest, EncodeTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b", "a+b"},
      {"/", "%2f"},
      {"!$'()*-.@_azAZ09", "!$'()*-.@_azAZ09"},
      {"a=b&c", "a%3db%26c"},
      {"\xff~+%", "%ff%7e%2b%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlencode(c.in), c.out);
    // Round trip: '+' itself encodes to %2b so that it does not come back as a space, and "%"
    // encodes to %25.
    EXPECT_EQ(urldecode(urlencode(c.in)), c.in);
  }
}

// Cookie lookup is by exact, case-sensitive name. A value ends at ';' or at a space (the "RPAL=7
// b=2" row), and no space is needed after ';'. An absent or empty value gives "".
TEST(CookieTest, ValueTable) {
  struct Case {
    const char* name;
    const char* header;
    const char* value;
  } cases[] = {
      {"RPAL", "RPAL=000000042", "000000042"},
      {"RPAL", "a=1; RPAL=7; b=2", "7"},
      {"RPAL", "a=1;RPAL=7 b=2", "7"},
      {"RPAL", "xRPAL=1; RPAL=2", ""},  // only the first occurrence counts
      {"RPAL", "a=1", ""},
      {"RPAL", "rpal=1", ""},           // case-sensitive
      {"RPAL", "RPAL=", ""},
      {"k", "k=a%21b", "a%21b"},        // not decoded without the flag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(cookievalue(c.name, c.header, false), c.value);
  }
  EXPECT_EQ(cookievalue("k", "k=a%21b+c", true), "a!b c");
  EXPECT_THROW(cookievalue("k", "k=%zz", true), EConvertError);
}

TEST(CookieTest, SetCookieLine) {
  // A fixed instant makes the expires text deterministic: one day later is Mon, 07-Nov-1994.
  const auto now = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  // With zero days there is no max-age or expires, and an empty domain is omitted. With -3 days
  // there is also no max-age, and the value is URL-encoded ("a b" becomes "a+b").
  EXPECT_EQ(setcookieline("RPAL", "", "", "/", 0, false, false, false, now),
            "Set-Cookie: RPAL=; version=1; path=/;\r\n");
  EXPECT_EQ(setcookieline("vexoRPKS", "a b", "example.org", "/x", -3, true, true, true, now),
            "Set-Cookie: vexoRPKS=a+b; version=1; path=/x; domain=example.org; secure; HttpOnly\r\n");
  // Days are fractional: 1 gives 86400 s and 0.5 gives 43200 s, and expires is the given instant
  // plus that span.
  EXPECT_EQ(setcookieline("n", "v", "", "", 1, false, false, false, now),
            "Set-Cookie: n=v; version=1; max-age=86400; expires=Mon, 07-Nov-1994 08:49:37 GMT;\r\n");
  EXPECT_EQ(setcookieline("n", "v", "", "", 0.5, false, false, false, now),
            "Set-Cookie: n=v; version=1; max-age=43200; expires=Sun, 06-Nov-1994 20:49:37 GMT;\r\n");
  try {
    setcookieline("n", "v", "", "", 30000, false, false, false, now);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "COOKIESTRING EXPIRES IS EXCESSIVE");
  }
  EXPECT_NO_THROW(setcookieline("n", "v", "", "", 29999.9, false, false, false, now));
}

// Redirectpage discards what the Krec already held and writes a page whose script and link both
// carry the target unchanged, query string included.
TEST(RedirectPageTest, ReplacesEarlierTextWithScriptPage) {
  Krec out;
  out.append("<html>half a page");
  redirectpage("/rules?x=1", out);
  EXPECT_EQ(out.text(),
            "<html><head><title>Loading...</title><script language=\"javascript\">\r\n<!--\r\n"
            "function callgonow(){setTimeout(\"gouri()\",0)}\r\n"
            "function gouri(){window.location.href = \"/rules?x=1\"}\r\n//-->\r\n</script>\r\n"
            "</head><body onLoad=\"callgonow()\"><table border=0 width=100% height=100%><tr><td>"
            "<center><font face=verdana,arial size=1><a href=/rules?x=1>Loading...</a></td></tr>"
            "</table></body></html>");
}

TEST(HtmlTextTest, Conversions) {
  // Htmlescape escapes &, < and >, but not quote characters, and it escapes an existing entity
  // again ("&amp;" becomes "&amp;amp;").
  EXPECT_EQ(htmlescape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;\"d'&amp;amp;");
  // CR LF and a lone CR each become "&#13;", while a lone LF is dropped.
  EXPECT_EQ(crtoentity("a\r\nb\nc\rd"), "a&#13;bc&#13;d");
  // Only a complete "&#13;" becomes CR LF; a trailing "&#13" without ';' stays as it is.
  EXPECT_EQ(entitytocrlf("a&#13;&#13;b&#13"), "a\r\n\r\nb&#13");
  // CR LF becomes <BR>, and a lone trailing LF is dropped.
  EXPECT_EQ(crtobr("a\r\nb\n"), "a<BR>b");
  // Text with CR LF line ends survives crtoentity followed by entitytocrlf.
  EXPECT_EQ(entitytocrlf(crtoentity("x\r\ny\r\n")), "x\r\ny\r\n");
}

// Appends 2000 pieces with a separator; every seventh piece carries 300 extra bytes so the buffer
// grows past many small sizes. Count is the byte length as int32. Take returns the text and leaves
// the buffer empty.
TEST(KrecTest, AppendsManyPiecesInOrder) {
  Krec k;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + (i % 7 == 0 ? std::string(300, 'x') : "");
    k.append(piece, ",");
    expected += piece + ",";
  }
  EXPECT_EQ(k.text(), expected);
  EXPECT_EQ(k.count(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(k.take(), expected);
  EXPECT_EQ(k.count(), 0);
  EXPECT_EQ(k.text(), "");
}

}  // namespace
