/*
 * Golden tests of the "/act" pages. The expected HTML is built from `frame_of`, `footer_now`,
 * `redirect_to` and the local row builders. The tests cover step one and creation, the full edit
 * form, the values derived when saving, the refusal of text that cannot be stored, and unknown ids
 * and the login guard. Each test asserts both the answer and what ended up in memory and in the
 * fixture's files.
 */
#include "admin/condition_page.h"

#include <gtest/gtest.h>

#include "admin/admin_test_util.h"

namespace {

// The font tag each form row writes before a label or field.
const std::string F = "<font face=verdana,arial size=1>";

// The header-field select as the page should write it: 14 options in code order, with " selected"
// only on `selected`. Code 2 is "Host", the default of step one.
std::string field_options(int selected) {
  const char* labels[] = {"Custom Field", "Uri", "Host", "Accept", "Accept-Charset",
                          "Accept-Encoding", "Accept-Language", "From", "Referer", "User-Agent",
                          "Via", "(Cookie)", "(Query String)", "(Client IP Address)"};
  std::string out = "<select name=\"hfield\">";
  for (int i = 0; i < 14; ++i)
    out += "<option value=" + std::to_string(i) + (i == selected ? " selected" : "") + ">" +
           labels[i];
  return out + "</select>";
}

// One full header-field row: label cell, select and the help row beneath it.
std::string field_row(int selected) {
  return "<tr><td width=120>" + F + "<B>HTTP Header Field</B>:</td><td width=320>" + F +
         field_options(selected) + "<tr><td></td><td>" + F +
         "<BR>The most common fields to be used are URI and HOST.  Note that for the purposes of "
         "this application, \"URI\" also includes the QueryString.<BR><BR>";
}

struct ConditionFixture : AdminFixture {
  // One rule "My <Rule>" (id 1, which also checks that the heading escapes its name) with the
  // counter set to 4, so the first condition created gets id 4.
  ConditionFixture() {
    add_rule("My <Rule>");
    app.rules[0]->conditionidCOUNT = 4;
  }
};

TEST(ConditionEditorTest, StepOneFormAndCreation) {
  ConditionFixture f;
  EXPECT_EQ(f.page("/act?new&1"),
            frame_of(f, "Activation Conditions", true) +
                "<font size=2><B>Activation Conditions for Rule \"My &lt;Rule&gt;\"</B></font>"
                "<BR><BR>The first step is to choose the HTTP header field you want to be "
                "evaluated.<BR><BR><form action=\"act?new&1\" method=\"post\"><input "
                "type=\"hidden\" name=\"valid\" value=\"1\"><table border=0 width=440 "
                "cellpadding=0 cellspacing=0>" + field_row(2) + "</table><BR><input "
                "type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0></form>" +
                footer_now());

  // Creating with field 12 must redirect to the edit form of condition 4, store the counter as 5
  // in the rule's file and write the condition's line with id 4 and field 12.
  AdminAnswer a = f.post("/act?new&1", "valid=1&hfield=12");
  EXPECT_EQ(a.body, redirect_to("act?edit&1&4"));
  EXPECT_NE(f.file("rules/1.txt").find("\r\nconditionidCOUNT=5\r\n"), std::string::npos);
  EXPECT_EQ(f.file("rules/1.act"), "4[SEP]12[SEP]0[SEP][SEP][SEP]0[SEP]0[SEP]false[SEP][SEP]\r\n");
  // A post without "hfield" creates the next condition, id 5, with the default field 2 (Host).
  f.post("/act?new&1", "valid=1");
  EXPECT_EQ(f.app.rules[0]->conditions.back()->hfield, 2) << "missing field: Host";
  EXPECT_EQ(f.app.rules[0]->conditions.back()->id, 5);
}

TEST(ConditionEditorTest, EditFormGolden) {
  ConditionFixture f;
  // The condition is created with field 0 and then changed in memory without saving, so the form
  // must show in-memory values, with the search string "a<b" escaped and NOT selected.
  f.post("/act?new&1", "valid=1&hfield=0");
  act& c = *f.app.rules[0]->conditions[0];
  c.custhead = "X-Mine";
  c.searchstr = "a<b";
  c.boolop = 2;
  c.casesens = true;
  EXPECT_EQ(
      f.page("/act?edit&1&4"),
      frame_of(f, "Activation Conditions", true) +
          "<font size=2><B>Activation Conditions for Rule \"My &lt;Rule&gt;\"</B></font><BR><BR>"
          "<BLOCKQUOTE>&lt;&lt;&lt; <A HREF=rules?edit&1>to Rule</A></BLOCKQUOTE>Please see help "
          "for specific information regarding setup and configuration.<BR><BR><form "
          "action=\"act?edit&1&4\" method=\"post\"><input type=\"hidden\" name=\"valid\" "
          "value=\"1\"><table border=0 width=440 cellpadding=0 cellspacing=0>" + field_row(0) +
          "<tr><td width=120>" + F + "<B>Custom Field Name</B>:</td><td width=320>" + F +
          "<input id=sfm type=\"text\" name=\"custhead\" value=\"X-Mine\" size=30 maxlength=255>"
          "<tr><td></td><td>" + F + "<BR>If you are evaluating a custom header field name, enter "
          "the name here. It must be an exact match, though is case insensitive.<BR><BR>"
          "<tr><td width=120>" + F + "<B>Mode</B>:</td><td width=320>" + F +
          "<input type=\"radio\" name=\"mode\" value=\"0\" checked> Simple<BR><input "
          "type=\"radio\" name=\"mode\" value=\"1\"> Regular Expression<tr><td></td><td>" + F +
          "<BR>Choose \"Simple\" for a basic string search - or use \"Regular Expression\" to do "
          "matches based on Regular Expression syntax.<BR><BR><tr><td width=120>" + F +
          "<B>Search String or Regular Expression</B>:</td><td width=320>" + F +
          "<input id=sfm type=\"text\" name=\"searchstr\" value=\"a&lt;b\" size=30 "
          "maxlength=255><tr><td></td><td>" + F + "<BR>If this string is matched, or the Regular "
          "Expression evaluates as true - then the rule will be used (unless boolean operator is "
          "set to NOT).  You can use simple wildcards for Simple search strings.<BR><BR><tr><td "
          "width=120>" + F + "<B>Boolean Operator</B>:</td><td width=320>" + F +
          "<select name=\"boolop\"><option value=0>OR (default)<option value=1>AND<option "
          "value=2 selected>NOT</select><tr><td></td><td>" + F + "<BR>This field is excluded if "
          "you have only one activation condition, or this is the first (topmost) condition.  "
          "Use the default \"OR\" mode to activate the rule if the search string is found.  "
          "\"AND\" will only activate the rule if other activate conditions also evaluate as "
          "true.  \"NOT\" reverses the result allowing you to exclude certain "
          "matches.<BR><BR><tr><td width=120>" + F + "<B>Case Sensitive</B>:</td><td width=320>" +
          F + "<input type=\"checkbox\" name=\"casesens\" value=\"1\" checked><tr><td></td><td>" +
          F + "<BR>Is the search string case sensitive?  This setting is ignored with Regular "
          "Expressions.<BR><BR></table><BR><input type=\"image\" name=\"submit\" src=-i?1 "
          "alt=\"Submit\" border=0></form>" + footer_now());
}

TEST(ConditionEditorTest, SavingDerivesWildcardAndRegex) {
  ConditionFixture f;
  f.post("/act?new&1", "valid=1&hfield=2");
  const act& c = *f.app.rules[0]->conditions[0];
  // Each case is posted over the same condition 4 and gives the expected mode, derived wildcard,
  // plain string and regex pattern, and the case flag.
  struct Case {
    std::string form;
    int32_t mode, wildcard;
    std::string plainstr, regex;
    bool casesens;
  };
  const Case cases[] = {
      {"mode=0&searchstr=+*admin+&casesens=1", 0, 3, "admin", "", true},
      {"mode=1&searchstr=%5E%2Fa.*", 1, 0, "^/a.", "^/a.*", false},
      {"mode=0&searchstr=ab*", 0, 2, "ab", "^/a.*", false},
  };
  for (const Case& k : cases) {
    // Every post also sends field 1, operator 1 and custom name " X ", which is checked to be
    // stored trimmed. The cases without "casesens" expect it to be false.
    AdminAnswer a = f.post("/act?edit&1&4", "valid=1&hfield=1&boolop=1&custhead=+X+&" + k.form);
    EXPECT_EQ(a.body, redirect_to("rules?edit&1")) << k.form;
    EXPECT_EQ(c.mode, k.mode) << k.form;
    EXPECT_EQ(c.wildcard, k.wildcard) << k.form;
    EXPECT_EQ(c.plainstr, k.plainstr) << k.form;
    EXPECT_EQ(c.regex.pattern(), k.regex) << k.form;
    EXPECT_EQ(c.casesens, k.casesens) << k.form;
    EXPECT_EQ(c.hfield, 1);
    EXPECT_EQ(c.boolop, 1);
    EXPECT_EQ(c.custhead, "X");
  }
  // The stored line reflects only the last case posted.
  EXPECT_EQ(f.file("rules/1.act"), "4[SEP]1[SEP]0[SEP]ab*[SEP]ab[SEP]2[SEP]1[SEP]false[SEP]X[SEP]\r\n");
}

TEST(ConditionEditorTest, UnstorableValuesAreRefused) {
  ConditionFixture f;
  f.post("/act?new&1", "valid=1&hfield=2");
  const std::string before = f.file("rules/1.act");
  // "[SEP]" in the search string and a CRLF (%0D%0A) in the custom name must each produce their
  // own error item.
  std::string body = f.post("/act?edit&1&4", "valid=1&mode=0&searchstr=a[SEP]b&custhead=x%0D%0Ay").body;
  EXPECT_NE(body.find("<font color=FF0000<LI>The search string cannot contain line breaks or the "
                      "text [SEP].<LI>The custom field name cannot contain line breaks or the text "
                      "[SEP].</font>"),
            std::string::npos)
      << body;
  // The refused search string is shown again as submitted, while the file and the stored condition
  // stay unchanged.
  EXPECT_NE(body.find("name=\"searchstr\" value=\"a[SEP]b\""), std::string::npos);
  EXPECT_EQ(f.file("rules/1.act"), before);
  EXPECT_EQ(f.app.rules[0]->conditions[0]->searchstr, "");
}

TEST(ConditionEditorTest, UnknownIdsAndLogin) {
  ConditionFixture f;
  // In turn: an unknown condition 9, an unknown rule 7, no rule id, and an unknown command, which
  // gives an empty body.
  EXPECT_EQ(f.page("/act?edit&1&9"), "<HTML><BODY>Cannot find rule activate condition.");
  EXPECT_EQ(f.page("/act?edit&7&0"), "<HTML><BODY>Cannot find rule.");
  EXPECT_EQ(f.page("/act?new"), "<HTML><BODY>Cannot find rule.");
  EXPECT_EQ(f.page("/act?other&1"), "");
  // Once a password is set, a post without a cookie is redirected to login and no condition is
  // created.
  f.app.prefs.adminpass = "pw";
  EXPECT_EQ(f.post("/act?new&1", "valid=1&hfield=2").body, redirect_to("login"));
  EXPECT_TRUE(f.app.rules[0]->conditions.empty());
}

}  // namespace
