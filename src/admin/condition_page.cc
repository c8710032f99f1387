/*
 * Serves "/act", the editor for a rule's activation conditions. `condition_page` checks the login,
 * finds the rule from query part 1 and hands off by query part 0 to `edit_condition` or
 * `new_condition`. Editing looks up the condition from query part 2. A valid submission is checked
 * for text the record file cannot hold, copied onto the `act`, saved and answered with a redirect
 * to the rule editor. Creating takes an id from the rule's counter, saves the rule and its
 * conditions, then redirects to the new condition's edit form.
 */
#include "admin/condition_page.h"

#include "admin/login_pages.h"
#include "admin/page_frame.h"
#include "admin/rules_page.h"
#include "store/app_state.h"
#include "store/record_file.h"
#include "store/rule_model.h"
#include "webutil/form_controls.h"
#include "webutil/krec.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

namespace {

// Help texts, each written in a help row under its form field.
constexpr std::string_view kFieldHelp =
    "The most common fields to be used are URI and HOST.  Note that for the purposes of this "
    "application, \"URI\" also includes the QueryString.";
constexpr std::string_view kCustomHelp =
    "If you are evaluating a custom header field name, enter the name here. It must be an exact "
    "match, though is case insensitive.";
constexpr std::string_view kModeHelp =
    "Choose \"Simple\" for a basic string search - or use \"Regular Expression\" to do matches "
    "based on Regular Expression syntax.";
constexpr std::string_view kSearchHelp =
    "If this string is matched, or the Regular Expression evaluates as true - then the rule will "
    "be used (unless boolean operator is set to NOT).  You can use simple wildcards for Simple "
    "search strings.";
constexpr std::string_view kBoolHelp =
    "This field is excluded if you have only one activation condition, or this is the first "
    "(topmost) condition.  Use the default \"OR\" mode to activate the rule if the search string "
    "is found.  \"AND\" will only activate the rule if other activate conditions also evaluate as "
    "true.  \"NOT\" reverses the result allowing you to exclude certain matches.";
constexpr std::string_view kCaseHelp =
    "Is the search string case sensitive?  This setting is ignored with Regular Expressions.";

int32_t to_int(std::string_view text, int32_t default_value) {
  // Starts from the default, so text that `parse_int32` does not turn into a number leaves the
  // default in place. For example, a missing query part gives 0, which no rule or condition is
  // found for in the tests.
  int32_t value = default_value;
  parse_int32(text, value);
  return value;
}

void header_field_row(int32_t selected, Krec& out) {
  formselectC options;
  const std::string current = std::to_string(selected);
  // Lists the 14 field codes 0 to 13, each with the label from `hfield_name`. `current` marks the
  // stored code as selected.
  for (int32_t code = 0; code <= 13; ++code)
    options.addoption(std::to_string(code), hfield_name(code), current);
  form_label("HTTP Header Field", false, out);
  selectfield("hfield", options, out);
  help_row(kFieldHelp, out);
}

void page_head(AdminContext& ctx, const rule& r, std::string_view errors, Krec& out) {
  page_frame(ctx, "Activation Conditions", true, out);
  submission_errors(errors, out);
  heading("Activation Conditions for Rule \"" + htmlescape(r.name) + "\"", out);
}

// What the edit form shows and stores.
struct ConditionForm {
  // The field defaults to Host, the field step one shows preselected.
  int32_t hfield = kFieldHost;
  std::string custhead;
  int32_t mode = kModeSimple;
  std::string searchstr;
  int32_t boolop = kBoolOr;
  bool casesens = false;
};

bool holds_separator(std::string_view text) {
  // "[SEP]" separates the values of a condition's line in the rule's .act file, so a value holding
  // it, or a line break, could not be stored back as one record.
  return text.find("[SEP]") != std::string_view::npos;
}

void edit_condition(AdminContext& ctx, rule& r, const tGob& vars, Krec& out) {
  act* c = findcondition(r, to_int(vars.querypart(2), 0));
  if (c == nullptr) {
    out.append("<HTML><BODY>Cannot find rule activate condition.");
    return;
  }
  // `errors` stays "---" until a submitted form clears it. It is then filled with one <LI> per
  // refused value, and an empty string means the values may be stored.
  std::string errors = "---";
  // Starts from the stored condition, so a plain GET shows the current values.
  ConditionForm form{c->hfield, c->custhead, c->mode, c->searchstr, c->boolop, c->casesens};
  if (vars.formvalue("valid") == "1") {
    errors.clear();
    form.searchstr = form_trim(vars.formvalue("searchstr"));
    // Numbers that cannot be parsed fall back to mode 0, field 2 and operator 0. The checkbox
    // counts only when its value is exactly "1". Both strings are trimmed, so " X " is stored as
    // "X".
    form.mode = to_int(vars.formvalue("mode"), 0);
    form.hfield = to_int(vars.formvalue("hfield"), 2);
    form.boolop = to_int(vars.formvalue("boolop"), 0);
    form.casesens = vars.formvalue("casesens") == "1";
    form.custhead = form_trim(vars.formvalue("custhead"));
    if (has_line_break(form.searchstr) || holds_separator(form.searchstr))
      errors += "<LI>The search string cannot contain line breaks or the text [SEP].";
    if (has_line_break(form.custhead) || holds_separator(form.custhead))
      errors += "<LI>The custom field name cannot contain line breaks or the text [SEP].";
    // The `act` is changed only when nothing was refused. Otherwise the form is shown again with
    // the submitted values, and memory and file stay as they were.
    if (errors.empty()) {
      // The mode is stored before `setsearchstr` because, in the tests, its derived fields follow
      // the mode. A regex pattern is set only when mode 1 is used.
      c->mode = form.mode;
      setsearchstr(*c, form.searchstr);
      c->hfield = form.hfield;
      c->boolop = form.boolop;
      c->casesens = form.casesens;
      c->custhead = form.custhead;
      // If writing fails, this throws after the in-memory condition has already changed, and the
      // dispatcher turns the throw into an error page.
      saveconditions(ctx.app, r);
      redirectpage("rules?edit&" + std::to_string(r.id), out);
      return;
    }
  }
  const std::string part1 = link_part(vars.querypart(1));
  page_head(ctx, r, errors, out);
  out.append("<BLOCKQUOTE>&lt;&lt;&lt; <A HREF=rules?edit&", part1,
             ">to Rule</A></BLOCKQUOTE>",
             "Please see help for specific information regarding setup and configuration.<BR><BR>");
  form_start("act?edit&" + part1 + "&" + link_part(vars.querypart(2)), out);
  header_field_row(form.hfield, out);
  form_label("Custom Field Name", false, out);
  inputfield("custhead", form.custhead, 30, 255, false, out);
  help_row(kCustomHelp, out);
  form_label("Mode", false, out);
  radiofield("mode", "0", "Simple", form.mode == kModeSimple, out);
  out.append("<BR>");
  radiofield("mode", "1", "Regular Expression", form.mode == kModeRegex, out);
  help_row(kModeHelp, out);
  form_label("Search String or Regular Expression", false, out);
  // Only the search string is HTML-escaped in its value attribute: "a<b" is written as "a&lt;b".
  inputfield("searchstr", htmlescape(form.searchstr), 30, 255, false, out);
  help_row(kSearchHelp, out);
  form_label("Boolean Operator", false, out);
  formselectC operators;
  const std::string current = std::to_string(form.boolop);
  operators.addoption("0", "OR (default)", current);
  operators.addoption("1", "AND", current);
  operators.addoption("2", "NOT", current);
  selectfield("boolop", operators, out);
  help_row(kBoolHelp, out);
  form_label("Case Sensitive", false, out);
  checkboxfield("casesens", "1", "", form.casesens, out);
  help_row(kCaseHelp, out);
  form_end(out);
  out.append(kSubmitButton);
  page_footer(ctx, out);
}

void new_condition(AdminContext& ctx, rule& r, const tGob& vars, Krec& out) {
  if (vars.formvalue("valid") == "1") {
    auto created = std::make_unique<act>();
    // The id is taken from the rule's counter, and the counter is saved with the rule before the
    // condition exists. With the counter at 4, the condition gets id 4, "conditionidCOUNT=5" is
    // stored, and the answer redirects to "act?edit&<rule>&4".
    created->id = r.conditionidCOUNT;
    r.conditionidCOUNT += 1;
    saverules(ctx.app);
    // Step one stores only the field, defaulting to 2 when absent. Every other value keeps the
    // `act` defaults until the edit form is posted.
    created->hfield = to_int(vars.formvalue("hfield"), 2);
    const int32_t id = created->id;
    r.conditions.push_back(std::move(created));
    saveconditions(ctx.app, r);
    redirectpage("act?edit&" + std::to_string(r.id) + "&" + std::to_string(id), out);
    return;
  }
  // "---" marks that nothing was submitted, as on the edit form.
  page_head(ctx, r, "---", out);
  out.append("The first step is to choose the HTTP header field you want to be evaluated.<BR><BR>");
  form_start("act?new&" + link_part(vars.querypart(1)), out);
  header_field_row(kFieldHost, out);
  form_end(out);
  out.append(kSubmitButton);
  page_footer(ctx, out);
}

}  // namespace

void condition_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out) {
  // The login check comes before any lookup, so a request without a login changes nothing, not
  // even a valid creation post.
  if (loginrequired(ctx, request)) {
    redirectpage("login", out);
    return;
  }
  rule* r = findrule(ctx.app.rules, to_int(vars.querypart(1), 0));
  if (r == nullptr) {
    out.append("<HTML><BODY>Cannot find rule.");
    return;
  }
  const std::string command = vars.querypart(0);
  // The two separate `if`s select at most one handler. Any other command writes nothing, which
  // leaves an empty body.
  if (command == "edit") edit_condition(ctx, *r, vars, out);
  if (command == "new") new_condition(ctx, *r, vars, out);
}
