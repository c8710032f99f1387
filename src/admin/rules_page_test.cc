/*
 * Drives "/rules" through AdminFixture and checks the page text, the in-memory rule table and the
 * files the store writes. It covers the list and its commands, the new-rule form, the editor with
 * its submissions, and the condition table with its moves and deletions. list_ids reads the saved
 * rule order back from the rules/list file, and "<missing>" is compared against wherever a file is
 * expected to be absent.
 */
#include "admin/rules_page.h"

#include <cstring>

#include <gtest/gtest.h>

#include "admin/admin_test_util.h"

namespace {

const std::string F = "<font face=verdana,arial size=1>";
const std::string kSubmit =
    "<BR><input type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0></form>";
const std::string kListHead =
    "<font size=2><B>Reverse Proxy Rules</B></font><BR><BR><BLOCKQUOTE>[ <A HREF=rules?new>Create "
    "New Rule</A> ]</BLOCKQUOTE>";

// The file holds a 4-byte count followed by that many 4-byte ids, copied out in host byte order.
// The size check fails when count and length disagree.
std::vector<int32_t> list_ids(const AdminFixture& f) {
  const std::string bytes = f.file("rules/list");
  std::vector<int32_t> ids;
  if (bytes == "<missing>") return ids;
  int32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  EXPECT_EQ(bytes.size(), 4u + 4u * count);
  for (int32_t k = 0; k < count; ++k) {
    int32_t id = 0;
    std::memcpy(&id, bytes.data() + 4 + 4 * k, 4);
    ids.push_back(id);
  }
  return ids;
}

TEST(RulesListTest, EmptyAndFilledLists) {
  AdminFixture f;
  EXPECT_EQ(f.page("/rules"), frame_of(f, "Reverse Proxy Rules", true) + kListHead +
                                  "<BR><BR><BR><CENTER>- <B>No Rules Set</B> -</CENTER><BR><BR><BR>" +
                                  footer_now());
  // The second rule gets a name needing escapes and is disabled, so its row shows the escaped
  // name, RULE NOT ACTIVE! and the ENABLE link. The first rule's description is escaped too.
  f.add_rule("One");
  f.add_rule("T<&", "http://10.0.0.2", 8080);
  f.app.rules[0]->descr = "a<b";
  f.app.rules[1]->enabled = false;
  // Shades alternate per rule, and the first rule has no Up link while the last has no Dn link.
  EXPECT_EQ(f.page("/rules"),
            frame_of(f, "Reverse Proxy Rules", true) + kListHead +
                "<table border=0 width=70% cellspacing=1><tr bgcolor=eeeedd><td><CENTER>" + F +
                "<B>ID<td>" + F + "<B>Rule Name<td><CENTER>" + F + "<B>Action" +
                "<tr bgcolor=ddeeee><td><CENTER>" + F + "1<td>" + F +
                "<A HREF=rules?edit&1>One</A> - a&lt;b<td><NOBR><CENTER>" + F +
                "Up | <A HREF=rules?d&1>Dn</A> | <A HREF=rules?k&1>Del</A> | <A "
                "HREF=rules?f&1>Disable</A><tr bgcolor=ddeeee><td><td colspan=2>" + F +
                "http://127.0.0.1<BR>Port: 81" + "<tr bgcolor=ddeedd><td><CENTER>" + F + "2<td>" +
                F + "<A HREF=rules?edit&2>T&lt;&amp;</A><td><NOBR><CENTER>" + F +
                "<B>RULE NOT ACTIVE!</B><BR><A HREF=rules?u&2>Up</A> | Dn | <A "
                "HREF=rules?k&2>Del</A> | <A HREF=rules?e&2>ENABLE</A><tr bgcolor=ddeedd><td><td "
                "colspan=2>" + F + "http://10.0.0.2<BR>Port: 8080</table><BR>" + footer_now());
}

TEST(RulesListTest, NewRuleFormAndCreation) {
  AdminFixture f;
  EXPECT_EQ(
      f.page("/rules?new"),
      frame_of(f, "Reverse Proxy Rules", true) +
          "<font size=2><B>Creating New Rule</B></font><BR><BR>To create a new rule, complete the "
          "following fields then click submit where you we be able to define the rule "
          "itself.<BR><BR><form action=\"rules?new\" method=\"post\"><input type=\"hidden\" "
          "name=\"valid\" value=\"1\"><table border=0 width=440 cellpadding=0 cellspacing=0>"
          "<tr><td width=120>" + F + "<B>Name of Rule</B>:</td><td width=320>" + F +
          "<input id=sfm type=\"text\" name=\"rulename\" value=\"New Rule\" size=30 maxlength=64>"
          "<tr><td><BR><tr><td width=120>" + F + "<B>Address</B>:</td><td width=320>" + F +
          "<input id=sfm type=\"text\" name=\"address\" value=\"http://127.0.0.1\" size=30 "
          "maxlength=255><tr><td></td><td>" + F + "<BR>This is the address or IP which the "
          "Reverse Proxy will pull the requests from.  http://localhost or http://127.0.0.1 is "
          "the address of the local machine - otherwise enter a remote IP or address.<BR><BR>"
          "<tr><td width=120>" + F + "<B>Port</B>:</td><td width=320>" + F +
          "<input id=sfm type=\"text\" name=\"port\" value=\"81\" size=10 maxlength=6><tr><td>"
          "</td><td>" + F + "<BR>Port number for the address.  In a typical situation with a "
          "single machine, the Reverse Proxy traffic passes through port 80 whilst other server "
          "applications use alternative ports.  With several PC's - only port 80 might be "
          "used.<BR><BR></table>" + kSubmit + footer_now());

  // A valid submission redirects to the editor of id 1. It writes the list, the rule's text file,
  // an empty condition file and the settings with rulecounter raised to 1.
  AdminAnswer a = f.post("/rules?new", "valid=1&rulename=New+Rule&address=http%3A%2F%2F127.0.0.1&port=81");
  EXPECT_EQ(a.body, redirect_to("rules?edit&1"));
  EXPECT_EQ(f.file("rules/list"), std::string("\x01\0\0\0\x01\0\0\0", 8));
  EXPECT_EQ(f.file("rules/1.txt"),
            "name=New Rule\r\naddress=http://127.0.0.1\r\nport=81\r\ndescr=\r\nrequestmod=\r\n"
            "responsemod=\r\nconditionidCOUNT=0\r\nrequestidCOUNT=0\r\nresponseidCOUNT=0\r\n"
            "enabled=t\r\nchangelocation=t\r\npassword=\r\n");
  EXPECT_EQ(f.file("rules/1.act"), "");
  EXPECT_EQ(f.file("settings.ini"),
            "serviceport=80\r\nadminport=8082\r\nadminpass=\r\nrulecounter=1\r\n"
            "useragent=Mozilla/3.0 (compatible; vexo Reverse Proxy)\r\nchangeuseragent=f\r\n"
            "bindto=\r\n");

  // The name of two spaces trims to blank, and the unparsable port shows as 82 in the redisplayed
  // form.
  a = f.post("/rules?new", "valid=1&rulename=++&address=&port=x");
  EXPECT_NE(a.body.find("<font color=FF0000<LI>Please enter a rule name.<LI>Please enter an "
                        "address.</font>"),
            std::string::npos);
  EXPECT_NE(a.body.find("name=\"port\" value=\"82\""), std::string::npos);
  a = f.post("/rules?new", "valid=1&rulename=a%0Ab&address=10.0.0.1&port=80");
  EXPECT_NE(a.body.find("<LI>The rule name cannot contain line breaks."), std::string::npos);
  // Refused forms leave both the rule count and the id counter unchanged.
  EXPECT_EQ(f.app.rules.size(), 1u);
  EXPECT_EQ(f.app.prefs.rulecounter, 1);

  // The bare address comes back with the scheme, and the list file now holds both ids in order.
  f.add_rule("Second", "10.0.0.9", 90);
  EXPECT_EQ(f.app.rules[1]->address, "http://10.0.0.9");
  EXPECT_EQ(list_ids(f), (std::vector<int32_t>{1, 2}));
}

TEST(RulesListTest, CommandsChangeOrderStateAndFiles) {
  AdminFixture f;
  f.add_rule("A");
  f.add_rule("B");
  f.add_rule("C");
  struct Step {
    const char* target;
    std::vector<int32_t> order;
  };
  // Each step runs on the order the previous ones left; an unknown id such as 99 changes nothing.
  const Step steps[] = {
      {"/rules?u&1", {1, 2, 3}},   // the first cannot move up
      {"/rules?d&3", {1, 2, 3}},   // the last cannot move down
      {"/rules?d&1", {2, 1, 3}},
      {"/rules?u&3", {2, 3, 1}},
      {"/rules?u&99", {2, 3, 1}},
      {"/rules?k&3", {2, 3, 1}},   // asks only
      {"/rules?killit&3", {2, 1}},
  };
  // Every command, even one that changes nothing, ends on the rules list.
  for (const Step& s : steps) {
    const std::string body = f.page(s.target);
    EXPECT_NE(body.find("Create New Rule"), std::string::npos) << s.target;
    EXPECT_EQ(list_ids(f), s.order) << s.target;
  }
  // killit removed both of rule 3's files, and the next rule still gets id 4 though 3 is free.
  EXPECT_EQ(f.file("rules/3.txt"), "<missing>");
  EXPECT_EQ(f.file("rules/3.act"), "<missing>");
  EXPECT_EQ(f.add_rule("D"), 4) << "ids are never reused";

  // Rule 1 is second in the table after the moves. f&1 writes enabled=f to its text file, and e&1
  // writes t again.
  f.page("/rules?f&1");
  EXPECT_FALSE(f.app.rules[1]->enabled);
  EXPECT_NE(f.file("rules/1.txt").find("\r\nenabled=f\r\n"), std::string::npos);
  f.page("/rules?e&1");
  EXPECT_NE(f.file("rules/1.txt").find("\r\nenabled=t\r\n"), std::string::npos);

  // The question page carries the frame, the question and then the full list below it.
  const std::string question = f.page("/rules?k&2");
  EXPECT_TRUE(question.starts_with(frame_of(f, "Reverse Proxy Rules", true) +
                                   "Are you sure?<BR><BR><BLOCKQUOTE>[ <A HREF=rules?killit&2>Yes"
                                   "</A> | <A HREF=rules>No</A> ]</BLOCKQUOTE>" + kListHead));
  // An unknown id gives no question, so the page equals the plain list.
  EXPECT_EQ(f.page("/rules?k&99"), f.page("/rules"));
  // The command match is case-sensitive; edit without an id and unknown commands write nothing.
  for (const char* target : {"/rules?EDIT&1", "/rules?edit", "/rules?zz&1"})
    EXPECT_EQ(f.page(target), "") << target;
  EXPECT_EQ(f.page("/rules?edit&99"), "<HTML><BODY>Cannot find rule.");
}

TEST(RulesListTest, StoreFailureKeepsTheChangeInMemory) {
  AdminFixture f;
  f.add_rule("A");
  f.fs.fail_writes = true;
  // With writes failing, the answer is a 500 naming the store's error and path, and the rule stays
  // disabled in memory.
  AdminAnswer a = f.get("/rules?f&1");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("(EInOutError) Cannot write /app/data/rules/"), std::string::npos) << a.body;
  EXPECT_FALSE(f.app.rules[0]->enabled);
}

TEST(RuleEditorTest, FirstVisitGolden) {
  AdminFixture f;
  f.add_rule("New Rule");
  // A fixture rule with its defaults shows no conditions as Always, port 81, empty text areas and
  // the Location box ticked.
  EXPECT_EQ(
      f.page("/rules?edit&1"),
      frame_of(f, "Reverse Proxy Rules", true) +
          "<font size=2><B>Rule Settings</B></font><BR><BR><BLOCKQUOTE>&lt;&lt;&lt; <A "
          "HREF=rules>Rules List</A></BLOCKQUOTE>A rule consists of a name, an activation case, "
          "an address to pass the request to and an optional set of header field "
          "changes.<BR><BR><B>Tip:</B> Enable \"Write to Debug Log\" in the Windows interface to "
          "ease rule creation and testing.<BR><BR><form action=\"rules?edit&1\" "
          "method=\"post\"><input type=\"hidden\" name=\"valid\" value=\"1\"><input "
          "type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0><BR><BR><B>Name of "
          "rule</B>:<BLOCKQUOTE><input id=sfm type=\"text\" name=\"rulename\" value=\"New Rule\" "
          "size=30 maxlength=64></BLOCKQUOTE><B>Activation Conditions</B>: [ <A "
          "HREF=act?new&1>Add New</A> ]<BLOCKQUOTE>Always</BLOCKQUOTE><B>Pass request "
          "to</B>:<BLOCKQUOTE><input id=sfm type=\"text\" name=\"address\" "
          "value=\"http://127.0.0.1\" size=30 maxlength=255> (address)<BR><input id=sfm "
          "type=\"text\" name=\"port\" value=\"81\" size=10 maxlength=6> (port)</BLOCKQUOTE><B>"
          "Change these request header fields</B>:<BLOCKQUOTE><textarea id=sfm name=\"requestmod\" "
          "cols=35 rows=7 wrap=soft></textarea></BLOCKQUOTE><B>Change these response header "
          "fields</B>:<BLOCKQUOTE><textarea id=sfm name=\"responsemod\" cols=35 rows=7 "
          "wrap=soft></textarea></BLOCKQUOTE><B>Description</B>:<BLOCKQUOTE><textarea id=sfm "
          "name=\"descr\" cols=25 rows=5 wrap=soft></textarea></BLOCKQUOTE><B>Password for user "
          "access</B>: (leave blank for none)<BLOCKQUOTE><input id=sfm type=\"password\" "
          "name=\"pass\" size=30 maxlength=16></BLOCKQUOTE><B>Automatically change HTTP Header "
          "\"Location\" field</B>:<BLOCKQUOTE><input type=\"checkbox\" name=\"changelocation\" "
          "value=\"1\" checked> If your web server returns a LOCATION field, (normally for 3xx "
          "responses) Reverse Proxy will modify the contents to ensure the hostname matches. This "
          "may not be desirable in certain situations, but should be left enabled "
          "normally.</BLOCKQUOTE>" + kSubmit + footer_now());
}

TEST(RuleEditorTest, SubmittedFormsStoreOrRefuse) {
  AdminFixture f;
  f.add_rule("R");
  struct Case {
    std::string address;
    std::string stored;
  };
  // A bare address gains the scheme, an upper-case scheme is kept, and a form-encoded address with
  // spaces is decoded and trimmed.
  for (const Case& c : {Case{"10.0.0.2", "http://10.0.0.2"}, Case{"HTTP://Host", "HTTP://Host"},
                        Case{"+http%3A%2F%2Fa+", "http://a"}}) {
    const std::string body =
        f.post("/rules?edit&1", "valid=1&rulename=R&address=" + c.address + "&port=81").body;
    EXPECT_NE(body.find("<BR><BLOCKQUOTE> - <B>Rule Updated ("), std::string::npos) << c.address;
    EXPECT_EQ(f.app.rules[0]->address, c.stored);
    EXPECT_NE(f.file("rules/1.txt").find("address=" + c.stored + "\r\n"), std::string::npos);
  }

  // Port p1 falls back to 82, changelocation=0 counts as unticked, and the editor leaves enabled
  // alone.
  f.post("/rules?edit&1",
         "valid=1&rulename=Renamed&address=b&port=p1&descr=two%0D%0Alines"
         "&requestmod=delete+Via%0D%0Aadd+X-A%3A+1&responsemod=&pass=pw&changelocation=0");
  const rule& r = *f.app.rules[0];
  EXPECT_EQ(r.name, "Renamed");
  EXPECT_EQ(r.port, 82);
  EXPECT_EQ(r.password, "pw");
  EXPECT_FALSE(r.changelocation);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.requestmods.size(), 2u);
  // Each submitted CR LF pair appears in the file as a single &#13;, keeping every field on one
  // line.
  EXPECT_NE(f.file("rules/1.txt").find("descr=two&#13;lines\r\nrequestmod=delete Via&#13;add X-A: 1\r\n"),
            std::string::npos);

  const std::string before = f.file("rules/1.txt");
  // A refused submission redisplays the sent description, escaped, and changes neither the rule
  // nor its file.
  std::string body = f.post("/rules?edit&1", "valid=1&rulename=&address=&port=1&descr=%3Cx%3E").body;
  EXPECT_NE(body.find("<font color=FF0000<LI>Please enter a rule name.<LI>Please enter an "
                      "address.</font>"),
            std::string::npos);
  EXPECT_NE(body.find("name=\"descr\" cols=25 rows=5 wrap=soft>&lt;x&gt;</textarea>"),
            std::string::npos)
      << "the form shows the submitted values";
  // Both line-break errors are listed, in the order validate checks them.
  body = f.post("/rules?edit&1", "valid=1&rulename=a&address=b%0D%0AX:y&port=1&pass=p%0Aq").body;
  EXPECT_NE(body.find("<LI>The address cannot contain line breaks.<LI>The password cannot contain "
                      "line breaks."),
            std::string::npos);
  EXPECT_EQ(f.file("rules/1.txt"), before);
  EXPECT_EQ(f.app.rules[0]->name, "Renamed");
}

TEST(RuleEditorTest, ConditionTableAndConditionCommands) {
  AdminFixture f;
  f.add_rule("R");
  // Two conditions are built through the condition page: Host matching *intranet, then Uri
  // matching <x>, shown with AND between them.
  f.post("/act?new&1", "valid=1&hfield=2");
  f.post("/act?edit&1&0", "valid=1&hfield=2&mode=0&searchstr=*intranet&boolop=0");
  f.post("/act?new&1", "valid=1&hfield=1");
  f.post("/act?edit&1&1", "valid=1&hfield=1&mode=0&searchstr=%3Cx%3E&boolop=1");
  const std::string table =
      "<table border=0><tr bgcolor=eeeedd><td><CENTER>" + F + "<B>ID<td><CENTER>" + F +
      "<B>Header Field<td><CENTER>" + F + "<B>String<td><CENTER>" + F + "<B>Action" +
      "<tr bgcolor=ddeeee><td><CENTER>" + F + "0<td><CENTER>" + F +
      "<A HREF=act?edit&1&0>Host</A><td><CENTER>" + F + "*intranet<td><NOBR><CENTER>" + F +
      "&nbsp; Up | <A HREF=rules?edit&1&d&0>Dn</A> | <A HREF=rules?edit&1&ad&0>Del</A> &nbsp;" +
      "<tr><td colspan=4><CENTER>" + F + "<B>AND<tr bgcolor=ddeedd><td><CENTER>" + F +
      "1<td><CENTER>" + F + "<A HREF=act?edit&1&1>Uri</A><td><CENTER>" + F +
      "&lt;x&gt;<td><NOBR><CENTER>" + F +
      "&nbsp; <A HREF=rules?edit&1&u&1>Up</A> | Dn | <A HREF=rules?edit&1&ad&1>Del</A> &nbsp;" +
      "</table>";
  EXPECT_NE(f.page("/rules?edit&1").find("<BLOCKQUOTE>" + table + "</BLOCKQUOTE>"),
            std::string::npos);

  // Moving condition 0 down changes the start of the condition file, and moving it up again
  // restores the first order.
  f.page("/rules?edit&1&d&0");
  EXPECT_TRUE(f.file("rules/1.act").starts_with("1[SEP]1[SEP]")) << f.file("rules/1.act");
  f.page("/rules?edit&1&u&0");
  EXPECT_TRUE(f.file("rules/1.act").starts_with("0[SEP]2[SEP]"));

  const std::string question = f.page("/rules?edit&1&ad&1");
  EXPECT_TRUE(question.starts_with(
      frame_of(f, "Reverse Proxy Rules", true) +
      "<BLOCKQUOTE>Are you sure you wish to delete that item?<BR><BR>[ <A "
      "HREF=rules?edit&1&adconfirm&1>Yes</A> | <A HREF=rules?edit&1>No</A> ]</BLOCKQUOTE>"));
  // The question alone deletes nothing; both conditions remain.
  EXPECT_EQ(f.app.rules[0]->conditions.size(), 2u);
  // A reflected condition id cannot break out of the link.
  EXPECT_NE(f.page("/rules?edit&1&ad&1 onclick=x").find("adconfirm&1+onclick%3dx>Yes"),
            std::string::npos);

  // Confirming removes condition 1 and redirects, and the file then holds only the remaining
  // condition.
  EXPECT_EQ(f.page("/rules?edit&1&adconfirm&1"), redirect_to("rules?edit&1"));
  EXPECT_EQ(f.file("rules/1.act"), "0[SEP]2[SEP]0[SEP]*intranet[SEP]intranet[SEP]3[SEP]0[SEP]false[SEP][SEP]\r\n");
  // The file is erased first so the check below can see whether it is written again.
  f.fs.files.erase("/app/data/rules/1.act");
  EXPECT_EQ(f.page("/rules?edit&1&adconfirm&7"), redirect_to("rules?edit&1"));
  EXPECT_NE(f.file("rules/1.act"), "<missing>") << "an unknown id still rewrites the file";
  EXPECT_EQ(f.app.rules[0]->conditionidCOUNT, 2) << "condition ids are never reused";
}

}  // namespace
