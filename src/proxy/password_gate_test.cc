/*
 * Tests the gate through password_gate and its page builders, using requests built by request_for.
 * It checks which cookies pass, which posts earn the cookie answer, the exact text of the pages
 * and the answer, the escaping of a hostile target, reading a body spilled to a file, and the
 * error from a bad percent escape.
 */
#include "proxy/password_gate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "httpserver/header_info.h"
#include "platform/file_system.h"
#include "webutil/url_cookie.h"

namespace {

THeaderInfo request_for(std::string uri, std::string query = "", std::string cookie = "",
                        std::string body = "") {
  THeaderInfo r;
  r.URI = std::move(uri);
  r.QueryString = std::move(query);
  r.Cookie = std::move(cookie);
  r.PostData = std::move(body);
  return r;
}

// Recognizes the form by its text and by the status line that answerpage puts in front.
bool is_password_page(const std::optional<std::string>& answer) {
  return answer && answer->find("Password required:") != std::string::npos &&
         answer->rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
}

bool is_cookie_answer(const std::optional<std::string>& answer) {
  return answer && answer->find("Set-Cookie: vexoRPKS=") != std::string::npos;
}

// The "xvexoRPKS" row fails although a correct cookie follows: the lookup takes the first
// occurrence of the name, here inside the longer name. Empty and mismatched cookies must get the
// form.
TEST(PasswordGateTest, CookieDecides) {
  struct Case {
    const char* cookie;
    bool passes;
  } cases[] = {
      {"vexoRPKS=Secret", true},
      {"vexoRPKS=SECRET", true},                // letter case does not matter
      {"a=1; vexoRPKS=secret; b=2", true},
      {"vexoRPKS=secret2", false},
      {"xvexoRPKS=secret; vexoRPKS=secret", false},  // first occurrence inside a longer name
      {"", false},
  };
  for (const Case& c : cases) {
    THeaderInfo r = request_for("/a", "", c.cookie);
    const std::optional<std::string> answer = password_gate("Secret", r);
    EXPECT_EQ(!answer.has_value(), c.passes) << c.cookie;
    if (!c.passes) {
      EXPECT_TRUE(is_password_page(answer)) << c.cookie;
    }
  }
}

// Only vexoRPvalid exactly "1" with a matching mypass, in any letter case and any field order,
// earns the cookie answer; every other body gets the form.
TEST(PasswordGateTest, PostedFormDecides) {
  struct Case {
    const char* body;
    bool accepted;
  } cases[] = {
      {"vexoRPvalid=1&mypass=SeCrEt", true},
      {"mypass=secret&vexoRPvalid=1&Submit=Submit", true},
      {"mypass=secret", false},                  // no vexoRPvalid
      {"vexoRPvalid=2&mypass=secret", false},
      {"vexoRPvalid=1&mypass=wrong", false},
      {"vexoRPvalid=1&mypass=", false},
  };
  for (const Case& c : cases) {
    THeaderInfo r = request_for("/a", "b=c", "", c.body);
    const std::optional<std::string> answer = password_gate("Secret", r);
    EXPECT_EQ(is_cookie_answer(answer), c.accepted) << c.body;
    EXPECT_EQ(is_password_page(answer), !c.accepted) << c.body;
  }
}

// The typed "secret" is accepted for the rule's "SeCret", and the cookie carries "SeCret".
TEST(PasswordGateTest, CookieAnswerSetsStoredPasswordAndReloadsTarget) {
  THeaderInfo r = request_for("/a", "b=c", "", "vexoRPvalid=1&mypass=secret");
  const std::optional<std::string> answer = password_gate("SeCret", r);
  ASSERT_TRUE(answer);
  // The reload page is built separately so that the answer's Content-Length and body can be
  // checked against it.
  const std::string page = reload_page("/a?b=c");
  EXPECT_EQ(page,
            "<html><head><title>Loading...</title><meta http-equiv=\"refresh\" content=\"0; "
            "url=/a?b=c\"></head><body><table border=0 width=100% height=100%><tr><td><center>"
            "<font face=verdana,arial size=1><a href=/a?b=c>Loading...</a></td></tr></table>"
            "</body></html>");
  EXPECT_EQ(*answer, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) +
                         "\r\nPragma: no-cache\r\nSet-Cookie: vexoRPKS=SeCret; version=1; "
                         "path=/;\r\n\r\n" + page);
}

TEST(PasswordGateTest, PasswordPagePostsBackToTarget) {
  EXPECT_EQ(password_page("/a?b=c"),
            "<HTML><BODY><FONT FACE=Verdana,Arial SIZE=1><BR><BR><BR><BR><BLOCKQUOTE>Password "
            "required:<form action=\"/a?b=c\" method=\"post\"><input type=\"hidden\" "
            "name=\"vexoRPvalid\" value=\"1\"><input type=\"password\" name=\"mypass\" size=20>"
            "<BR><BR><INPUT TYPE=\"submit\" NAME=\"Submit\" VALUE=\"Submit\"></FORM>"
            "</BLOCKQUOTE>");
  // gate_target keeps spaces as decoded; escaping happens only when a page is built.
  THeaderInfo r = request_for("/x y", "q=1 2");
  EXPECT_EQ(gate_target(r), "/x y?q=1 2");
  EXPECT_EQ(gate_target(request_for("/only")), "/only");
}

// Equal double-quote counts for the hostile and the plain target mean that no quote from the
// target survived unescaped.
TEST(PasswordGateTest, TargetCannotBreakOutOfTheMarkup) {
  const std::string hostile = "/\"><script>x()</script> onmouseover=y() '";
  const std::string form = password_page(hostile);
  const std::string reload = reload_page(hostile);
  auto quotes = [](const std::string& s) { return std::count(s.begin(), s.end(), '"'); };
  EXPECT_EQ(quotes(form), quotes(password_page("/a")));
  EXPECT_EQ(quotes(reload), quotes(reload_page("/a")));
  for (const std::string& page : {form, reload})
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(form.find("action=\"/&quot;&gt;&lt;script&gt;"), std::string::npos) << form;
  // The link's href is unquoted: a blank must not end it and open an attribute.
  const size_t href = reload.find("<a href=");
  ASSERT_NE(href, std::string::npos);
  const size_t end = reload.find('>', href);
  // Takes the href value from just after "<a href=" (8 characters) up to the next '>'.
  const std::string value = reload.substr(href + 8, end - href - 8);
  EXPECT_EQ(value.find_first_of(" \t\r\n\f\"<>"), std::string::npos) << value;
}

// The file holds a valid post, and the request has no PostData. A non-negative UploadFileNumber
// with a path makes the form be read from the file.
TEST(PasswordGateTest, SpilledBodyIsReadAndBadEscapeRaises) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "vexo-gate-body-test").string();
  {
    std::ofstream f(path, std::ios::binary);
    f << "vexoRPvalid=1&mypass=secret";
  }
  THeaderInfo r = request_for("/a");
  r.UploadFileNumber = 0;
  r.UploadFilePath = path;
  EXPECT_TRUE(is_cookie_answer(password_gate("secret", r)));
  std::filesystem::remove(path);

  THeaderInfo bad = request_for("/a", "", "", "vexoRPvalid=%zz&mypass=secret");
  // "%zz" is not a valid escape; the EConvertError from reading the form reaches the caller.
  EXPECT_THROW(password_gate("secret", bad), EConvertError);
}

}  // namespace
