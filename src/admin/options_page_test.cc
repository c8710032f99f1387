/*
 * Checks the "/options" page end to end through AdminFixture. It covers the default form on a
 * fresh installation, a stored submission with its trimmed value and settings-file lines, the
 * refusals that leave memory and file untouched, and the login redirect once an admin password
 * exists.
 */
#include "admin/options_page.h"

#include <gtest/gtest.h>

#include "admin/admin_test_util.h"

namespace {

const std::string F = "<font face=verdana,arial size=1>";

// Builds the expected form. `checked` ends the checkbox tag (">" unticked, " checked>" ticked) and
// `value` is the whole attribute text that closes the text field; both are inserted verbatim.
std::string options_form(const std::string& checked, const std::string& value) {
  return "<form action=\"options\" method=\"post\"><input type=\"hidden\" name=\"valid\" "
         "value=\"1\"><table border=0 width=440 cellpadding=0 cellspacing=0><tr><td width=120>" +
         F + "<B>User Agent</B>:</td><td width=320>" + F +
         "<input type=\"checkbox\" name=\"changeuseragent\" value=\"1\"" + checked +
         " Change User Agent<input id=sfm type=\"text\" name=\"useragent\"" + value +
         " size=50><tr><td></td><td>" + F +
         "<BR>This is the HTTP user agent field passed to your web server from the Reverse Proxy. "
         "Leave this option disabled if you want to simply use the value sent by client "
         "browsers.<BR><BR></table><BR><input type=\"image\" name=\"submit\" src=-i?1 "
         "alt=\"Submit\" border=0></form>";
}

TEST(OptionsPageTest, FreshInstallationShowsDefaults) {
  AdminFixture f;
  EXPECT_EQ(f.page("/options"),
            frame_of(f, "Options", true) + "<font size=2><B>Options</B></font><BR><BR>" +
                options_form(">", " value=\"Mozilla/3.0 (compatible; vexo Reverse Proxy)\"") +
                footer_now());
}

TEST(OptionsPageTest, SubmissionsStoreOrRefuse) {
  AdminFixture f;
  // The leading and trailing "+" spaces are trimmed and %2F decodes, so the stored agent is
  // Probe/2.0.
  std::string body = f.post("/options", "valid=1&changeuseragent=1&useragent=+Probe%2F2.0+").body;
  EXPECT_EQ(body, frame_of(f, "Options", true) + "<font size=2><B>Options</B></font><BR><BR>" +
                      "The changes have been saved.<BLOCKQUOTE>[ <A HREF=/>Okay</A> ]</BLOCKQUOTE>" +
                      footer_now());
  EXPECT_EQ(f.app.prefs.useragent, "Probe/2.0");
  EXPECT_TRUE(f.app.prefs.changeuseragent);
  EXPECT_NE(f.file("settings.ini").find("\r\nuseragent=Probe/2.0\r\nchangeuseragent=t\r\n"),
            std::string::npos);

  f.post("/options", "valid=1&useragent=Other");
  EXPECT_FALSE(f.app.prefs.changeuseragent) << "an unticked box sends nothing";

  struct Refusal {
    std::string form;
    std::string error;
  };
  for (const Refusal& r :
       {Refusal{"valid=1&changeuseragent=1&useragent=+++", "<LI>The user agent cannot be blank."},
        Refusal{"valid=1&changeuseragent=1&useragent=a%0D%0AX-Evil:+1",
                "<LI>The user agent cannot contain line breaks."}}) {
    // Each refusal must leave the settings file byte for byte as it was. The redisplayed form
    // keeps the box ticked as sent, even though prefs still holds the previous, unticked state.
    const std::string before = f.file("settings.ini");
    body = f.post("/options", r.form).body;
    EXPECT_NE(body.find("<font color=FF0000" + r.error + "</font>"), std::string::npos) << r.form;
    EXPECT_NE(body.find("name=\"changeuseragent\" value=\"1\" checked>"), std::string::npos);
    EXPECT_EQ(f.app.prefs.useragent, "Other");
    EXPECT_FALSE(f.app.prefs.changeuseragent);
    EXPECT_EQ(f.file("settings.ini"), before);
  }
  // A password without a login makes the post answer with the login redirect and change nothing.
  f.app.prefs.adminpass = "pw";
  EXPECT_EQ(f.post("/options", "valid=1&useragent=Third").body, redirect_to("login"));
  EXPECT_EQ(f.app.prefs.useragent, "Other");
}

}  // namespace
