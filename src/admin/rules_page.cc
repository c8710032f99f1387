/*
 * Serves "/rules". rules_page checks the login, applies the list commands to the rule table, then
 * hands over by the first query part to rules_list, rule_editor or new_rule. The editor also moves
 * and deletes a rule's conditions and stores submitted fields into the rule, and new_rule appends
 * a rule with a fresh id. Each change goes through saverules or saveconditions before the page
 * text is appended further.
 */
#include "admin/rules_page.h"

#include <ctime>
#include <cstdio>

#include "admin/login_pages.h"
#include "admin/page_frame.h"
#include "common/text.h"
#include "store/app_state.h"
#include "store/record_file.h"
#include "store/rule_model.h"
#include "webutil/form_controls.h"
#include "webutil/krec.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

namespace {

constexpr std::string_view kRuleText =
    "A rule consists of a name, an activation case, an address to pass the request to and an "
    "optional set of header field changes.<BR><BR><B>Tip:</B> Enable \"Write to Debug Log\" in the "
    "Windows interface to ease rule creation and testing.<BR><BR>";
constexpr std::string_view kLocationText =
    "If your web server returns a LOCATION field, (normally for 3xx responses) Reverse Proxy will "
    "modify the contents to ensure the hostname matches. This may not be desirable in certain "
    "situations, but should be left enabled normally.";
constexpr std::string_view kNewRuleText =
    "To create a new rule, complete the following fields then click submit where you we be able to "
    "define the rule itself.<BR><BR>";
constexpr std::string_view kAddressHelp =
    "This is the address or IP which the Reverse Proxy will pull the requests from.  "
    "http://localhost or http://127.0.0.1 is the address of the local machine - otherwise enter a "
    "remote IP or address.";
constexpr std::string_view kPortHelp =
    "Port number for the address.  In a typical situation with a single machine, the Reverse Proxy "
    "traffic passes through port 80 whilst other server applications use alternative ports.  With "
    "several PC's - only port 80 might be used.";

// Keeps default_value when parse_int32 rejects the text. The port fields pass 82, so "x" or "p1"
// become port 82, as the tests show.
int32_t to_int(std::string_view text, int32_t default_value) {
  int32_t value = default_value;
  parse_int32(text, value);
  return value;
}

// "http://" in front unless the address already holds it in any letter case.
std::string with_scheme(const std::string& address) {
  if (lower_ascii(address).find("http://") != std::string::npos) return address;
  return "http://" + address;
}

// The form fields of the rule editor and the new-rule form.
struct RuleForm {
  std::string name;
  std::string address;
  int32_t port = 0;
  std::string descr;
  std::string requestmod;
  std::string responsemod;
  std::string password;
  // Set only by a checkbox value of exactly "1"; an unticked box sends nothing and so gives false.
  bool changelocation = false;
};

// Appends the "<LI>" items for values the rule files cannot hold or the rule cannot work with.
void validate(const RuleForm& form, bool full, std::string& errors) {
  // The first four checks run for both forms. With `full` false (the new-rule form, which sends
  // only name, address and port), checking stops after them.
  if (form.name.empty()) errors += "<LI>Please enter a rule name.";
  if (form.address.empty()) errors += "<LI>Please enter an address.";
  if (has_line_break(form.name)) errors += "<LI>The rule name cannot contain line breaks.";
  if (has_line_break(form.address)) errors += "<LI>The address cannot contain line breaks.";
  if (!full) return;
  if (has_line_break(form.password)) errors += "<LI>The password cannot contain line breaks.";
  // A one-character view of the NUL byte. A plain "\0" literal would give an empty view, and find
  // would then match at position 0.
  const std::string_view nul("\0", 1);
  if (form.descr.find(nul) != std::string::npos ||
      form.requestmod.find(nul) != std::string::npos ||
      form.responsemod.find(nul) != std::string::npos)
    errors += "<LI>The description and header field changes cannot contain NUL characters.";
}

std::string local_clock(DateTime t) {
  std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  // Formats the local time as HH:MM:SS, e.g. 09:05:07; the buffer is far larger than the eight
  // characters plus the terminator.
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void rules_list(AdminContext& ctx, bool framed, Krec& out) {
  const ruletable& table = ctx.app.rules;
  // rules_page passes framed as true after writing the frame and the delete question itself, so
  // the list follows the question on the same page.
  if (!framed) page_frame(ctx, "Reverse Proxy Rules", true, out);
  heading("Reverse Proxy Rules", out);
  out.append("<BLOCKQUOTE>[ <A HREF=rules?new>Create New Rule</A> ]</BLOCKQUOTE>");
  if (table.empty()) {
    out.append("<BR><BR><BR><CENTER>- <B>No Rules Set</B> -</CENTER><BR><BR><BR>");
  } else {
    out.append("<table border=0 width=70% cellspacing=1><tr bgcolor=eeeedd><td><CENTER>", kCellFont,
               "<B>ID<td>", kCellFont, "<B>Rule Name<td><CENTER>", kCellFont, "<B>Action");
    std::string colour;
    const size_t count = table.size();
    for (size_t i = 0; i < count; ++i) {
      const rule& r = *table[i];
      const std::string id = std::to_string(r.id);
      // Each rule fills two rows in the same shade: the name row with its actions, then the
      // address and port row.
      switch_row_colour(colour);
      out.append("<tr bgcolor=", colour, "><td><CENTER>", kCellFont, id, "<td>", kCellFont);
      // The id is numeric and goes into the link as is. Name and description are HTML-escaped, so
      // "T<&" shows as "T&lt;&amp;".
      out.append("<A HREF=rules?edit&", id, ">", htmlescape(r.name), "</A>");
      if (!r.descr.empty()) out.append(" - ", htmlescape(r.descr));
      out.append("<td><NOBR><CENTER>", kCellFont);
      if (!r.enabled) out.append("<B>RULE NOT ACTIVE!</B><BR>");
      // The first rule's Up and the last rule's Dn are plain text. With two rules, rule one links
      // only Dn and rule two links only Up.
      if (i >= 1)
        out.append("<A HREF=rules?u&", id, ">Up</A>");
      else
        out.append("Up");
      out.append(" | ");
      if (i + 1 < count)
        out.append("<A HREF=rules?d&", id, ">Dn</A>");
      else
        out.append("Dn");
      out.append(" | <A HREF=rules?k&", id, ">Del</A> | ");
      if (r.enabled)
        out.append("<A HREF=rules?f&", id, ">Disable</A>");
      else
        out.append("<A HREF=rules?e&", id, ">ENABLE</A>");
      out.append("<tr bgcolor=", colour, "><td><td colspan=2>", kCellFont, htmlescape(r.address),
                 "<BR>Port: ", std::to_string(r.port));
    }
    out.append("</table><BR>");
  }
  page_footer(ctx, out);
}

// Lists a rule's conditions in order. Links to the condition page use the numeric rule id, while
// the move and delete links reuse part1, the encoded query part the editor was reached with.
void condition_table(const rule& r, const std::string& part1, Krec& out) {
  out.append("<table border=0><tr bgcolor=eeeedd><td><CENTER>", kCellFont, "<B>ID<td><CENTER>",
             kCellFont, "<B>Header Field<td><CENTER>", kCellFont, "<B>String<td><CENTER>",
             kCellFont, "<B>Action");
  std::string colour;
  const size_t count = r.conditions.size();
  const std::string rule_id = std::to_string(r.id);
  for (size_t j = 0; j < count; ++j) {
    const act& c = *r.conditions[j];
    const std::string id = std::to_string(c.id);
    switch_row_colour(colour);
    // Each condition after the first gets its boolean operator on its own row, between it and the
    // one before. The first condition's operator is never shown.
    if (j > 0) {
      out.append("<tr><td colspan=4><CENTER>", kCellFont, "<B>");
      if (c.boolop == kBoolOr) out.append("OR");
      if (c.boolop == kBoolAnd) out.append("AND");
      if (c.boolop == kBoolNot) out.append("NOT");
    }
    out.append("<tr bgcolor=", colour, "><td><CENTER>", kCellFont, id, "<td><CENTER>", kCellFont);
    out.append("<A HREF=act?edit&", rule_id, "&", id, ">", hfield_name(c.hfield),
               "</A><td><CENTER>", kCellFont, htmlescape(c.searchstr), "<td><NOBR><CENTER>",
               kCellFont, "&nbsp; ");
    // As in the rule list, Up is plain on the first condition and Dn plain on the last. Del leads
    // to the ad question, not to deletion.
    if (j > 0)
      out.append("<A HREF=rules?edit&", part1, "&u&", id, ">Up</A>");
    else
      out.append("Up");
    out.append(" | ");
    if (j + 1 < count)
      out.append("<A HREF=rules?edit&", part1, "&d&", id, ">Dn</A>");
    else
      out.append("Dn");
    out.append(" | <A HREF=rules?edit&", part1, "&ad&", id, ">Del</A> &nbsp;");
  }
  out.append("</table>");
}

void rule_editor(AdminContext& ctx, const tGob& vars, Krec& out) {
  // part1 is encoded because it is echoed into links. findrule gets the raw query part through
  // to_int, with 0 as the fallback.
  const std::string part1 = link_part(vars.querypart(1));
  const std::string part2 = vars.querypart(2);
  const std::string part3 = vars.querypart(3);
  rule* r = findrule(ctx.app.rules, to_int(vars.querypart(1), 0));
  // With no such rule the answer is a bare line, without the frame.
  if (r == nullptr) {
    out.append("<HTML><BODY>Cannot find rule.");
    return;
  }
  // Condition moves run before the frame and the form, so the table written below already shows
  // the new order. The file is saved only when the move reports a change.
  if (part2 == "u" && !part3.empty()) {
    if (move_up(r->conditions, index_of(r->conditions, findcondition(*r, to_int(part3, -1)))))
      saveconditions(ctx.app, *r);
  }
  if (part2 == "d" && !part3.empty()) {
    if (move_down(r->conditions, index_of(r->conditions, findcondition(*r, to_int(part3, -1)))))
      saveconditions(ctx.app, *r);
  }
  std::string errors = "---";
  page_frame(ctx, "Reverse Proxy Rules", true, out);
  // Confirmed deletion removes the condition, saves the condition file and answers with a redirect
  // back to the editor. The tests show that an unknown condition id still rewrites the file.
  if (part2 == "adconfirm") {
    remove_at(r->conditions, index_of(r->conditions, findcondition(*r, to_int(part3, -1))));
    saveconditions(ctx.app, *r);
    redirectpage("rules?edit&" + std::to_string(r->id), out);
    return;
  }
  // Only the question is added here; the editor follows below it on the same page. part3 is
  // encoded so a reflected id cannot leave the link.
  if (part2 == "ad") {
    const std::string cond = link_part(part3);
    out.append("<BLOCKQUOTE>Are you sure you wish to delete that item?<BR><BR>[ <A HREF=rules?edit&",
               part1, "&adconfirm&", cond, ">Yes</A> | <A HREF=rules?edit&", part1,
               ">No</A> ]</BLOCKQUOTE>");
  }
  RuleForm form;
  // Without valid=1 the form shows the stored rule. With it, every field comes from the submission
  // even when it is refused, so the user sees what was sent.
  if (vars.formvalue("valid") != "1") {
    form = {r->name,        r->address,     r->port,     r->descr,
            r->requestmod,  r->responsemod, r->password, r->changelocation};
  } else {
    errors.clear();
    form.name = form_trim(vars.formvalue("rulename"));
    form.address = form_trim(vars.formvalue("address"));
    form.port = to_int(form_trim(vars.formvalue("port")), 82);
    form.descr = form_trim(vars.formvalue("descr"));
    form.requestmod = form_trim(vars.formvalue("requestmod"));
    form.responsemod = form_trim(vars.formvalue("responsemod"));
    form.password = form_trim(vars.formvalue("pass"));
    form.changelocation = vars.formvalue("changelocation") == "1";
    validate(form, true, errors);
    if (errors.empty()) {
      r->name = form.name;
      // The scheme is added only after validation, so a refused form redisplays the address as
      // typed, while a stored one shows it with the scheme.
      form.address = with_scheme(form.address);
      r->address = form.address;
      r->port = form.port;
      r->descr = form.descr;
      r->requestmod = form.requestmod;
      // parsemods rebuilds the parsed change list from the text just stored, keeping requestmods
      // and responsemods in step with requestmod and responsemod.
      parsemods(r->requestmod, r->requestmods);
      r->responsemod = form.responsemod;
      parsemods(r->responsemod, r->responsemods);
      r->password = form.password;
      r->changelocation = form.changelocation;
      // saverules writes the whole table. If it throws, the rule in memory keeps the new values
      // and no "Rule Updated" line is written.
      saverules(ctx.app);
      out.append("<BR><BLOCKQUOTE> - <B>Rule Updated (", local_clock(ctx.now),
                 ")</B> - </BLOCKQUOTE>");
    }
  }
  submission_errors(errors, out);
  heading("Rule Settings", out);
  out.append("<BLOCKQUOTE>&lt;&lt;&lt; <A HREF=rules>Rules List</A></BLOCKQUOTE>", kRuleText);
  // The form posts back to the editor with the same encoded rule id, so a submission takes the
  // valid=1 branch above.
  out.append("<form action=\"rules?edit&", part1, "\" method=\"post\">");
  hiddenfield("valid", "1", out);
  out.append(
      "<input type=\"image\" name=\"submit\" src=-i?1 alt=\"Submit\" border=0><BR><BR>"
      "<B>Name of rule</B>:<BLOCKQUOTE>");
  inputfield("rulename", form.name, 30, 64, false, out);
  out.append("</BLOCKQUOTE><B>Activation Conditions</B>: [ <A HREF=act?new&", part1,
             ">Add New</A> ]<BLOCKQUOTE>");
  if (r->conditions.empty())
    out.append("Always");
  else
    condition_table(*r, part1, out);
  out.append("</BLOCKQUOTE><B>Pass request to</B>:<BLOCKQUOTE>");
  inputfield("address", form.address, 30, 255, false, out);
  out.append(" (address)<BR>");
  inputfield("port", std::to_string(form.port), 10, 6, false, out);
  out.append(" (port)");
  out.append("</BLOCKQUOTE><B>Change these request header fields</B>:<BLOCKQUOTE>");
  textareafield("requestmod", htmlescape(form.requestmod), 35, 7, out);
  out.append("</BLOCKQUOTE><B>Change these response header fields</B>:<BLOCKQUOTE>");
  textareafield("responsemod", htmlescape(form.responsemod), 35, 7, out);
  out.append("</BLOCKQUOTE><B>Description</B>:<BLOCKQUOTE>");
  textareafield("descr", htmlescape(form.descr), 25, 5, out);
  out.append(
      "</BLOCKQUOTE><B>Password for user access</B>: (leave blank for none)<BLOCKQUOTE>");
  inputfield("pass", form.password, 30, 16, true, out);
  out.append(
      "</BLOCKQUOTE><B>Automatically change HTTP Header \"Location\" field</B>:<BLOCKQUOTE>");
  checkboxfield("changelocation", "1", kLocationText, form.changelocation, out);
  out.append("</BLOCKQUOTE>", kSubmitButton);
  page_footer(ctx, out);
}

void new_rule(AdminContext& ctx, const tGob& vars, Krec& out) {
  std::string errors = "---";
  RuleForm form;
  // A first visit shows fixed defaults with port 81. A submission reads only name, address and
  // port, and an unparsable port becomes 82.
  if (vars.formvalue("valid") != "1") {
    form.name = "New Rule";
    form.address = "http://127.0.0.1";
    form.port = 81;
  } else {
    form.name = form_trim(vars.formvalue("rulename"));
    form.address = form_trim(vars.formvalue("address"));
    form.port = to_int(form_trim(vars.formvalue("port")), 82);
    errors.clear();
    validate(form, false, errors);
    if (errors.empty()) {
      // A new rule starts enabled with Location changes on. newruleid is reached only after
      // validation passes, so refused forms use up no id.
      auto created = std::make_unique<rule>();
      created->enabled = true;
      created->changelocation = true;
      created->name = form.name;
      created->address = with_scheme(form.address);
      created->port = form.port;
      created->id = newruleid(ctx.app);
      const int32_t id = created->id;
      ctx.app.rules.push_back(std::move(created));
      saverules(ctx.app);
      redirectpage("rules?edit&" + std::to_string(id), out);
      return;
    }
  }
  page_frame(ctx, "Reverse Proxy Rules", true, out);
  submission_errors(errors, out);
  heading("Creating New Rule", out);
  out.append(kNewRuleText);
  form_start("rules?new", out);
  form_label("Name of Rule", false, out);
  inputfield("rulename", form.name, 30, 64, false, out);
  spacer_row(out);
  form_label("Address", false, out);
  inputfield("address", form.address, 30, 255, false, out);
  help_row(kAddressHelp, out);
  form_label("Port", false, out);
  inputfield("port", std::to_string(form.port), 10, 6, false, out);
  help_row(kPortHelp, out);
  form_end(out);
  out.append(kSubmitButton);
  page_footer(ctx, out);
}

}  // namespace

const char* hfield_name(int32_t code) {
  static constexpr const char* kNames[] = {
      "Custom Field", "Uri",     "Host", "Accept",   "Accept-Charset", "Accept-Encoding",
      "Accept-Language", "From", "Referer", "User-Agent", "Via", "(Cookie)", "(Query String)",
      "(Client IP Address)"};
  // Codes 1 to 13 index the table directly, while 0, negatives and anything above 13 fall back to
  // "Custom Field"; for example, 9 gives "User-Agent".
  if (code < 1 || code > 13) return kNames[0];
  return kNames[code];
}

std::string link_part(std::string_view part) { return urlencode(part); }

void rules_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out) {
  // Every command, the read-only list included, first goes through the login check, so nothing
  // changes before this redirect.
  if (loginrequired(ctx, request)) {
    redirectpage("login", out);
    return;
  }
  ruletable& table = ctx.app.rules;
  const std::string command = vars.querypart(0);
  const std::string part1 = vars.querypart(1);
  // index is -1 without a second query part. The tests show that unknown ids such as 99 change
  // nothing for u and k.
  const int index = part1.empty() ? -1 : index_of(table, findrule(table, to_int(part1, -1)));

  if ((command == "e" || command == "f") && index >= 0) {
    table[index]->enabled = command == "e";
    saverules(ctx.app);
  }
  if (command == "u" && move_up(table, index)) saverules(ctx.app);
  if (command == "d" && move_down(table, index)) saverules(ctx.app);
  bool framed = false;
  // The id is read before remove_at, so removerulefiles still knows which files belonged to the
  // rule. The list is saved first, then the rule's files go.
  if (command == "killit" && index >= 0) {
    const int32_t id = table[index]->id;
    remove_at(table, index);
    saverules(ctx.app);
    removerulefiles(ctx.app, id);
  }
  if (command == "k" && index >= 0) {
    page_frame(ctx, "Reverse Proxy Rules", true, out);
    out.append("Are you sure?<BR><BR><BLOCKQUOTE>[ <A HREF=rules?killit&", link_part(part1),
               ">Yes</A> | <A HREF=rules>No</A> ]</BLOCKQUOTE>");
    framed = true;
  }
  // Each list command ends on the list page, and edit needs a rule id. Any other command,
  // including a different letter case, writes nothing at all.
  if (command.empty() || command == "u" || command == "d" || command == "k" ||
      command == "killit" || command == "e" || command == "f")
    rules_list(ctx, framed, out);
  if (command == "edit" && !part1.empty()) rule_editor(ctx, vars, out);
  if (command == "new") new_rule(ctx, vars, out);
}
