/*
 * Checks the exact HTML of the login, logout, home and Admin Security pages, and the cookie and
 * session effects behind them. Whole pages are compared against expected strings assembled from
 * the fixture's frame_of, footer_now and redirect_to helpers, so any change to the markup of those
 * pages shows up here. Refused logins, replaced logins and the emptied password are traced through
 * session().number() and the saved settings.ini.
 */
#include "admin/login_pages.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "admin/admin_test_util.h"
#include "admin/page_frame.h"

namespace {

// Port 8082 is the fixture's admin port; the note names it so the user knows where the open
// interface listens.
const std::string kNoPasswordNote =
    "<BLOCKQUOTE><B>Note:</B> You do not have a password setup for admin.  This means anybody can "
    "access this interface using port 8082 on this computer using a browser.  To <A "
    "HREF=secure>setup a password</A> click here.</BLOCKQUOTE>";
const std::string kWelcome =
    "<font size=2><B>vexo Reverse Proxy</B></font><BR><BR>Welcome to the remote admin interface "
    "for vexo Reverse Proxy v1.261.212.  With this service you can configure the reverse proxy "
    "from any PC via a browser - without having to use bespoke client software.";
// The password box is limited to twelve characters, and the image submit button loads admin
// picture 1.
const std::string kLoginForm =
    "<form action=\"login\" method=\"post\"><input type=\"hidden\" name=\"valid\" value=\"1\">"
    "<table border=0 width=440 cellpadding=0 cellspacing=0><tr><td width=120><font "
    "face=verdana,arial size=1><B>Password</B>:</td><td width=320><font face=verdana,arial "
    "size=1><input id=sfm type=\"password\" name=\"pass\" size=20 maxlength=12><tr><td></td><td>"
    "<font face=verdana,arial size=1><BR>Please enter your password.<BR><BR></table><BR><input "
    "type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0></form>";

TEST(AdminLoginTest, HomePageWithoutPassword) {
  AdminFixture f;
  EXPECT_EQ(f.page("/"), frame_of(f, "Home", true) + kWelcome + kNoPasswordNote + footer_now());
  // An empty path gets the same page as "/".
  EXPECT_EQ(f.page(""), f.page("/"));
}

TEST(AdminLoginTest, ProtectedPagesRedirectToLoginWithoutCookie) {
  AdminFixture f;
  f.app.prefs.adminpass = "secret";
  f.add_rule("R");  // made before the password counts: add_rule posts without a cookie
  for (const char* target : {"/", "/secure", "/rules", "/rules?new", "/options", "/act?new&1"})
    EXPECT_EQ(f.page(target), redirect_to("login")) << target;
  // The new-rule post from add_rule was also refused by the login check, so no rule exists.
  EXPECT_EQ(f.app.rules.size(), 0u) << "the new-rule post must have been refused too";
  EXPECT_EQ(f.page("/login"), frame_of(f, "Login", false) +
                                  "<font size=2><B>Login</B></font><BR><BR>" + kLoginForm +
                                  footer_now());
  EXPECT_NE(f.page("/logout").find("Are you sure?  Click logout to confirm."), std::string::npos);
}

TEST(AdminLoginTest, LoginSetsCookieAndOnlyTheLatestLoginCounts) {
  AdminFixture f;
  f.app.prefs.adminpass = "secret";
  AdminAnswer a = f.post("/login", "valid=1&pass=+SeCrEt+");
  EXPECT_EQ(a.body, redirect_to("/"));
  std::smatch m;
  // The anchored pattern requires exactly nine digits and requires the cookie line to be the last
  // header.
  ASSERT_TRUE(std::regex_search(
      a.head, m,
      std::regex("\r\nSet-Cookie: RPAL=([0-9]{9}); version=1; path=/; SameSite=Strict;\r\n\r\n$")))
      << a.head;
  const std::string first = "RPAL=" + m[1].str();
  EXPECT_EQ(std::stoi(m[1].str()), f.dispatcher.session().number());

  // "No Rules Set" shows the rules page itself was reached instead of a redirect.
  EXPECT_NE(f.page("/rules", first).find("No Rules Set"), std::string::npos);
  EXPECT_NE(f.page("/rules", "other=1; " + first + "xyz").find("No Rules Set"), std::string::npos)
      << "characters after the ninth are ignored";
  EXPECT_NE(f.page("/", first).find("<A HREF=logout>Logout</A>"), std::string::npos);

  // A second login draws a new number, and the first cookie is refused from then on.
  const std::string second = f.login_cookie("secret");
  ASSERT_NE(second, first) << "a new login draws a new number (1 in 10^9 to collide)";
  EXPECT_EQ(f.page("/rules", first), redirect_to("login"));
  EXPECT_NE(f.page("/rules", second).find("No Rules Set"), std::string::npos);
}

TEST(AdminLoginTest, RefusedLogins) {
  AdminFixture f;
  f.app.prefs.adminpass = "secret";
  AdminAnswer wrong = f.post("/login", "valid=1&pass=nope");
  EXPECT_EQ(wrong.head.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(wrong.body.find("<font color=FF0000<LI>Incorrect password.</font>"), std::string::npos);
  // A wrong password never starts a login, so the number stays 0.
  EXPECT_EQ(f.dispatcher.session().number(), 0);
  // No login since start-up: nine zeros match nothing.
  EXPECT_EQ(f.page("/rules", "RPAL=000000000"), redirect_to("login"));
  // Eight digits is too short: the check asks for a login without throwing.
  EXPECT_EQ(f.page("/rules", "RPAL=12345678"), redirect_to("login"));
  // The cookie name must be exactly RPAL; a longer name that ends in it does not count.
  EXPECT_EQ(f.page("/rules", "XRPAL=000000000"), redirect_to("login"));
}

TEST(AdminLoginTest, LogoutEmptiesOnlyThisBrowsersCookie) {
  AdminFixture f;
  const std::string cookie = f.login_cookie("secret");
  EXPECT_EQ(f.page("/logout", cookie),
            frame_of(f, "Logout", true) + "<font size=2><B>Logout</B></font><BR><BR>" +
                "Are you sure?  Click logout to confirm.<BLOCKQUOTE>[ <A "
                "HREF=logout?confirm>Logout</A> ]</BLOCKQUOTE>" +
                footer_now());
  AdminAnswer a = f.get("/logout?confirm", cookie);
  EXPECT_EQ(a.body, redirect_to("/"));
  EXPECT_NE(a.head.find("\r\nSet-Cookie: RPAL=; version=1; path=/; SameSite=Strict;\r\n"),
            std::string::npos)
      << a.head;
  // Logout leaves the session number unchanged, so the old cookie value still passes.
  EXPECT_NE(f.page("/rules", cookie).find("No Rules Set"), std::string::npos)
      << "a kept copy of the old cookie still matches";
}

TEST(AdminLoginTest, NoPasswordEmptyLoginWorks) {
  AdminFixture f;
  AdminAnswer a = f.post("/login", "valid=1&pass=");
  EXPECT_EQ(a.body, redirect_to("/"));
  EXPECT_NE(a.head.find("Set-Cookie: RPAL="), std::string::npos);
}

TEST(AdminSecurityTest, FirstVisitShowsStoredPasswordTwice) {
  AdminFixture f;
  const std::string cookie = f.login_cookie("abc\"d");
  // The stored password fills both fields, with its quote written as &#34; inside the value
  // attribute.
  EXPECT_EQ(f.page("/secure", cookie),
            frame_of(f, "Admin Security", true) +
                "<font size=2><B>Admin Security</B></font><BR><BR>"
                "<form action=\"secure\" method=\"post\"><input type=\"hidden\" name=\"valid\" "
                "value=\"1\"><table border=0 width=440 cellpadding=0 cellspacing=0><tr><td "
                "width=120><font face=verdana,arial size=1><B>Password</B>:</td><td width=320><font "
                "face=verdana,arial size=1><input id=sfm type=\"password\" name=\"pass\" "
                "value=\"abc&#34;d\" size=20 maxlength=12><tr><td width=120><font "
                "face=verdana,arial size=1><B></B></td><td width=320><font face=verdana,arial "
                "size=1><input id=sfm type=\"password\" name=\"pass2\" value=\"abc&#34;d\" size=20 "
                "maxlength=12><tr><td></td><td><font face=verdana,arial size=1><BR>Please enter "
                "your chosen password twice to confirm.<BR><BR></table><BR><input type=\"image\" "
                "name=\"submit\" src=-i?1 alt=\"Submit\" border=0></form>" +
                footer_now());
}

TEST(AdminSecurityTest, SettingChangingAndEmptyingThePassword) {
  AdminFixture f;
  // Set: stored trimmed and lower-cased; the next protected page asks for a login.
  std::string body = f.post("/secure", "valid=1&pass=+NewPass+&pass2=newpass").body;
  EXPECT_NE(body.find("Your password has been set.  You will now be required to logon."
                      "<BLOCKQUOTE>[ <A HREF=/>Okay</A> ]</BLOCKQUOTE>"),
            std::string::npos);
  EXPECT_EQ(body.find("<form"), std::string::npos);
  EXPECT_EQ(f.app.prefs.adminpass, "newpass");
  // Settings lines end in CRLF, so the surrounding CRLFs pin down the whole adminpass line.
  EXPECT_NE(f.file("settings.ini").find("\r\nadminpass=newpass\r\n"), std::string::npos);
  EXPECT_EQ(f.page("/rules"), redirect_to("login"));

  const std::string cookie = f.login_cookie("newpass");
  // Mismatch and line breaks are refused; nothing changes.
  body = f.post("/secure", "valid=1&pass=a&pass2=b", cookie).body;
  EXPECT_NE(body.find("<LI>The two passwords you entered were not the same!"), std::string::npos);
  // %0d%0a decodes to CR LF, which has_line_break refuses even though both fields match.
  body = f.post("/secure", "valid=1&pass=a%0d%0ab&pass2=a%0d%0ab", cookie).body;
  EXPECT_NE(body.find("<LI>The password cannot contain line breaks."), std::string::npos);
  EXPECT_EQ(f.app.prefs.adminpass, "newpass");

  // Empty: every page opens, the login ends, the menu loses Logout.
  body = f.post("/secure", "valid=1&pass=&pass2=", cookie).body;
  EXPECT_NE(body.find("Your password has now been set to empty.<BR><BR><B>Warning:</B> This means "
                      "no password is needed to access this interface on port 8082."),
            std::string::npos);
  // Emptying the password resets the session, and settings.ini then holds an empty adminpass line.
  EXPECT_EQ(f.dispatcher.session().number(), 0);
  EXPECT_NE(f.file("settings.ini").find("\r\nadminpass=\r\n"), std::string::npos);
  body = f.page("/rules");
  EXPECT_NE(body.find("No Rules Set"), std::string::npos);
  EXPECT_EQ(body.find("Logout"), std::string::npos);
}

TEST(AdminSessionTest, NumbersAreRandomNineDigitValues) {
  AdminSession session;
  std::set<int32_t> seen;
  for (int i = 0; i < 50; ++i) {
    const int32_t n = session.start_new();
    EXPECT_GE(n, 0);
    EXPECT_LE(n, 999999999);
    EXPECT_EQ(session.number(), n);
    seen.insert(n);
  }
  // At least 46 distinct values out of 50 draws, checking that numbers really vary.
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
