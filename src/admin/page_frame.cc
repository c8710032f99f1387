/*
 * Writes the markup shared by the admin pages into a Krec: the frame head and navigation column,
 * the footer, headings, the error block and the rows of the two-column forms. A page calls
 * page_frame first, appends its content, and ends with page_footer, which closes the table the
 * frame opened.
 */
#include "admin/page_frame.h"

#include <ctime>

#include "store/app_state.h"
#include "webutil/form_controls.h"
#include "webutil/krec.h"

namespace {

constexpr std::string_view kOwnershipNotice = "vexo Reverse Proxy &copy;";

constexpr std::string_view kFrameHead =
    "<STYLE TYPE=\"text/css\">"
    "BODY {"
    "scrollbar-base-color:FFFFFF;"
    "scrollbar-3dlight-color:000000;"
    "scrollbar-shadow-color:000000;"
    "scrollbar-darkshadow-color:000000;"
    "scrollbar-face-color:CCCCCC;"
    "scrollbar-highlight-color:000000;"
    "scrollbar-track-color:000000;"
    "scrollbar-arrow-color:000000;}"
    "A {text-decoration: none;}"
    "</STYLE>"
    "</head><body bgcolor=bbbbaa>"
    "<table border=0 height=100% width=750><tr><td width=175 bgcolor=eeeedd valign=top rowspan=2>"
    "<font face=verdana,arial size=1><IMG SRC=-i?0 align=left>"
    "<font size=2><B>";

}  // namespace

void page_frame(const AdminContext& ctx, std::string_view title, bool menu, Krec& out) {
  // The browser title joins the product name and the page title, while the navigation column shows
  // ctx.window_title instead.
  out.append("<html><head><title>", ctx.app.productname, " - ", title, "</title>");
  out.append(kFrameHead, ctx.window_title, "</B></font><BR><BR>");
  if (menu) {
    out.append("&nbsp;&gt; <A HREF=/>Home</A><BR><BR>",
               "&nbsp;&gt; <A HREF=rules>Reverse Proxy Rules</A><BR><BR>",
               "&nbsp;&gt; <A HREF=secure>Admin Security</A><BR><BR>",
               "&nbsp;&gt; <A HREF=options>More Options</A><BR><BR>");
    // Logout appears only with a password set and a non-zero session number, so a start with no
    // login yet shows no Logout link.
    if (!ctx.app.prefs.adminpass.empty() && ctx.session.number() != 0)
      out.append("<BR>&nbsp;&gt; <A HREF=logout>Logout</A><BR><BR>");
  }
  out.append(
      "</td><td height=100% width=575 valign=top><font face=verdana,arial size=1><BLOCKQUOTE><BR>");
}

void page_footer(const AdminContext& ctx, Krec& out) {
  out.append(
      "<tr><td height=1><font face=verdana,arial size=1 color=888877><BLOCKQUOTE>____________<BR>",
      kOwnershipNotice, " ", std::to_string(year_of(ctx.now)), "</tr></td></table>");
}

void heading(std::string_view text, Krec& out) {
  out.append("<font size=2><B>", text, "</B></font><BR><BR>");
}

void submission_errors(std::string_view errors, Krec& out) {
  // "---" marks a form that was not submitted. Pages set errors to "" once it was and append
  // "<LI>" items, so only a failing submission shows the block.
  if (errors.empty() || errors == "---") return;
  out.append(
      "<font size=2 color=FF0000><B>Submission Errors</B></font><BR><BR>The action could not be "
      "completed because of the following errors:<blockquote><font color=FF0000",
      errors, "</font></blockquote>Please correct these errors then re-submit.<BR><BR>");
}

void form_start(std::string_view action, Krec& out) {
  out.append("<form action=\"", action, "\" method=\"post\">");
  hiddenfield("valid", "1", out);
  out.append("<table border=0 width=440 cellpadding=0 cellspacing=0>");
}

void form_label(std::string_view label, bool required, Krec& out) {
  out.append("<tr><td width=120>", kCellFont, "<B>", label, "</B>");
  // The colon follows only a non-empty label, so an empty label leaves just the bold tags.
  if (!label.empty()) out.append(":");
  if (required) out.append("<BR><font color=FF0000>(required)");
  out.append("</td><td width=320>", kCellFont);
}

void help_row(std::string_view text, Krec& out) {
  out.append("<tr><td></td><td><font face=verdana,arial size=1><BR>", text, "<BR><BR>");
}

void spacer_row(Krec& out) { out.append("<tr><td><BR>"); }

void form_end(Krec& out) { out.append("</table>"); }

void switch_row_colour(std::string& colour) {
  // Starting from an empty string, the first row gets "ddeeee", the second "ddeedd", then "ddeeee"
  // again.
  colour = colour == "ddeeee" ? "ddeedd" : "ddeeee";
}

int year_of(DateTime t) {
  std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  // localtime_r gives the local calendar fields, and tm_year counts from 1900, so a tm_year of 100
  // becomes 2000.
  localtime_r(&seconds, &local);
  return local.tm_year + 1900;
}
