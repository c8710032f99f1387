/*
 * Checks the exact markup of the frame pieces. The frame test walks every combination of menu
 * flag, admin password and session number on a fresh AppState each time. The other tests compare
 * single pieces, the footer's year and the row colour cycle against literal strings.
 */
#include "admin/page_frame.h"

#include <gtest/gtest.h>

#include "admin/admin_session.h"
#include "store/app_state.h"
#include "webutil/krec.h"

namespace {

// The expected head for the page title "Home" with the window title the cases pass in. kMenu,
// kLogout and kTail follow it in the order page_frame writes them.
const std::string kHead =
    "<html><head><title>vexo Reverse Proxy - Home</title><STYLE TYPE=\"text/css\">BODY {"
    "scrollbar-base-color:FFFFFF;scrollbar-3dlight-color:000000;scrollbar-shadow-color:000000;"
    "scrollbar-darkshadow-color:000000;scrollbar-face-color:CCCCCC;"
    "scrollbar-highlight-color:000000;scrollbar-track-color:000000;"
    "scrollbar-arrow-color:000000;}A {text-decoration: none;}</STYLE></head><body bgcolor=bbbbaa>"
    "<table border=0 height=100% width=750><tr><td width=175 bgcolor=eeeedd valign=top rowspan=2>"
    "<font face=verdana,arial size=1><IMG SRC=-i?0 align=left><font size=2><B>"
    "vexo Reverse Proxy v1.261.212</B></font><BR><BR>";
const std::string kMenu =
    "&nbsp;&gt; <A HREF=/>Home</A><BR><BR>&nbsp;&gt; <A HREF=rules>Reverse Proxy Rules</A><BR><BR>"
    "&nbsp;&gt; <A HREF=secure>Admin Security</A><BR><BR>&nbsp;&gt; <A HREF=options>More "
    "Options</A><BR><BR>";
const std::string kLogout = "<BR>&nbsp;&gt; <A HREF=logout>Logout</A><BR><BR>";
const std::string kTail =
    "</td><td height=100% width=575 valign=top><font face=verdana,arial size=1><BLOCKQUOTE><BR>";

// 2026-06-15 12:00:00 UTC.
const DateTime kMidJune2026{std::chrono::seconds(1781524800)};

// One row of the frame table: the inputs and the whole expected output.
struct FrameCase {
  bool menu;
  std::string adminpass;
  int32_t session;
  std::string expected;
};

TEST(PageFrameTest, MenuAndLogoutLink) {
  const FrameCase cases[] = {
      {false, "", 0, kHead + kTail},
      {false, "secret", 42, kHead + kTail},          // login page: no menu at all
      {true, "", 0, kHead + kMenu + kTail},
      {true, "", 42, kHead + kMenu + kTail},         // no password: nothing to log out of
      {true, "secret", 0, kHead + kMenu + kTail},    // password but no login since start-up
      {true, "secret", 42, kHead + kMenu + kLogout + kTail},
  };
  // Each case builds its own AppState and AdminSession so nothing carries over between cases.
  for (const FrameCase& c : cases) {
    AppState app;
    app.prefs.adminpass = c.adminpass;
    AdminSession session;
    session.TEST_set(c.session);
    const std::string title = "vexo Reverse Proxy v1.261.212";
    // page_frame reads the product name, the admin password, the session number and the window
    // title from this context.
    AdminContext ctx{app, session, title, kMidJune2026, {}};
    Krec out;
    page_frame(ctx, "Home", c.menu, out);
    EXPECT_EQ(out.text(), c.expected) << "menu " << c.menu << " pass '" << c.adminpass
                                      << "' session " << c.session;
  }
}

TEST(PageFrameTest, FooterEndsWithTheYear) {
  AppState app;
  AdminSession session;
  const std::string title = "t";
  AdminContext ctx{app, session, title, kMidJune2026, {}};
  Krec out;
  page_footer(ctx, out);
  // The notice and year sit between these two checks, so only the start of the footer and its year
  // with the closing tags are compared exactly.
  const std::string text(out.text());
  EXPECT_TRUE(text.starts_with(
      "<tr><td height=1><font face=verdana,arial size=1 color=888877><BLOCKQUOTE>____________<BR>"))
      << text;
  // The year comes from year_of(ctx.now) through localtime_r, so it is the local year of the fixed
  // instant.
  EXPECT_TRUE(text.ends_with(" 2026</tr></td></table>")) << text;
}

TEST(PageFrameTest, Pieces) {
  // Each case writes one piece through a captureless lambda, which converts to the plain function
  // pointer `write`.
  struct Case {
    const char* what;
    void (*write)(Krec&);
    std::string expected;
  };
  // Both "---" and "" must produce nothing. The empty-label case shows the colon is dropped, and
  // the required case shows the red note before the field cell.
  const Case cases[] = {
      {"heading", [](Krec& k) { heading("Login", k); }, "<font size=2><B>Login</B></font><BR><BR>"},
      {"errors not submitted", [](Krec& k) { submission_errors("---", k); }, ""},
      {"errors empty", [](Krec& k) { submission_errors("", k); }, ""},
      {"errors", [](Krec& k) { submission_errors("<LI>Incorrect password.", k); },
       "<font size=2 color=FF0000><B>Submission Errors</B></font><BR><BR>The action could not be "
       "completed because of the following errors:<blockquote><font color=FF0000<LI>Incorrect "
       "password.</font></blockquote>Please correct these errors then re-submit.<BR><BR>"},
      {"form start", [](Krec& k) { form_start("login", k); },
       "<form action=\"login\" method=\"post\"><input type=\"hidden\" name=\"valid\" "
       "value=\"1\"><table border=0 width=440 cellpadding=0 cellspacing=0>"},
      {"label", [](Krec& k) { form_label("Password", false, k); },
       "<tr><td width=120><font face=verdana,arial size=1><B>Password</B>:</td><td "
       "width=320><font face=verdana,arial size=1>"},
      {"empty label", [](Krec& k) { form_label("", false, k); },
       "<tr><td width=120><font face=verdana,arial size=1><B></B></td><td width=320><font "
       "face=verdana,arial size=1>"},
      {"required label", [](Krec& k) { form_label("Port", true, k); },
       "<tr><td width=120><font face=verdana,arial size=1><B>Port</B>:<BR><font "
       "color=FF0000>(required)</td><td width=320><font face=verdana,arial size=1>"},
      {"help", [](Krec& k) { help_row("Please enter your password.", k); },
       "<tr><td></td><td><font face=verdana,arial size=1><BR>Please enter your "
       "password.<BR><BR>"},
      {"spacer", [](Krec& k) { spacer_row(k); }, "<tr><td><BR>"},
      {"form end", [](Krec& k) { form_end(k); }, "</table>"},
  };
  for (const Case& c : cases) {
    Krec out;
    c.write(out);
    EXPECT_EQ(out.text(), c.expected) << c.what;
  }
}

// Three calls from an empty string show the cycle, and any other value restarts it at "ddeeee".
TEST(PageFrameTest, RowColourAlternates) {
  std::string colour;
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    switch_row_colour(colour);
    seen.push_back(colour);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ddeeee", "ddeedd", "ddeeee"}));
  colour = "something else";
  switch_row_colour(colour);
  EXPECT_EQ(colour, "ddeeee");
}

}  // namespace
