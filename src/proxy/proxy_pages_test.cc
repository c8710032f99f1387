/*
 * Checks the proxy's own answers byte for byte: the frame answerpage builds around a body, the
 * full markup of problem_page with the socket-error hint, and the HTML escaping of the error type,
 * message and target.
 */
#include "proxy/proxy_pages.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Content-Length counts bytes, not characters: three for "<b>", two for the pair of escaped bytes
// and four for "</b>" give 9. An empty body still gets the whole header block, with Content-Length
// 0.
TEST(AnswerPageTest, FrameCountsBodyBytes) {
  EXPECT_EQ(answerpage("404 Not Found", "<b>\xc3\xa9</b>"),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n"
            "Pragma: no-cache\r\n\r\n<b>\xc3\xa9</b>");
  EXPECT_EQ(answerpage("200 OK", ""),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
            "Pragma: no-cache\r\n\r\n");
}

TEST(ProblemPageTest, SocketErrorGetsHintNamingTarget) {
  const std::string page =
      problem_page("EIdSocketError", "Socket Error # 10061\r\nConnection refused.",
                   "http://10.0.0.1:8080/a");
  // The target appears twice, once after "Request failed for:" and once quoted in the hint. The CR
  // LF inside the message passes through as it is, because escaping touches only markup
  // characters.
  EXPECT_EQ(page,
            "<html><body><font face=verdana,arial size=1><U>vexo Reverse Proxy Reports a "
            "Problem</U><BR><BR><table border=0 width=400><tr><td bgcolor=dddddd><font "
            "face=verdana,arial size=1>EIdSocketError</td><td bgcolor=EEEEEE><font "
            "face=verdana,arial size=1>Socket Error # 10061\r\nConnection refused.</td></tr><tr>"
            "<td bgcolor=EEEEEE colspan=2><font face=verdana,arial size=1>Request failed for: "
            "http://10.0.0.1:8080/a<BR><BR>This is typically a problem with the server "
            "responsible for \"http://10.0.0.1:8080/a\", or it's connection to the reverse "
            "proxy.</td></tr><table>");
  // The type is recognised in any letter case.
  EXPECT_NE(problem_page("eidSOCKETerror", "m", "t").find("typically"), std::string::npos);
}

// Any type other than the socket error gets no hint. "<", ">", quote and "&" in both the message
// and the target come out as entities, so neither text can open a tag.
TEST(ProblemPageTest, OtherErrorsHaveNoHintAndEverythingIsEscaped) {
  const std::string page =
      problem_page("EIdConnClosedGracefully", "<script>\"x\"&", "/p?<img src=x>");
  EXPECT_EQ(page.find("typically"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;&quot;x&quot;&amp;"), std::string::npos);
  EXPECT_NE(page.find("Request failed for: /p?&lt;img src=x&gt;</td>"), std::string::npos);
}

}  // namespace
