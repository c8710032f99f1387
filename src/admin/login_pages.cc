/*
 * Implements the admin login check and the pages around it: login, logout, home and the Admin
 * Security page. A successful login asks the session for a fresh random number, sends it as a
 * nine-digit RPAL cookie through ctx.extraheaders and redirects to "/". Every protected page first
 * calls loginrequired, which compares the cookie's first nine digits with the session's current
 * number. Setting an empty password clears the session, and pages then open without any cookie.
 */
#include "admin/login_pages.h"

#include <cstdio>

#include "store/app_state.h"
#include "admin/page_frame.h"
#include "common/text.h"
#include "webutil/form_controls.h"
#include "webutil/krec.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

namespace {

// The RPAL cookie line; SameSite=Strict keeps other sites from riding on an admin's login.
std::string rpal_cookie_line(std::string_view value) {
  // setcookieline ends its line with CRLF; that is cut off so the SameSite attribute lands on the
  // same header line, and the CRLF is put back after it.
  std::string line = setcookieline("RPAL", value, "", "/", 0, false, false, false);
  if (line.size() >= 2 && line.ends_with("\r\n")) line.resize(line.size() - 2);
  line += " SameSite=Strict;\r\n";
  return line;
}

std::string nine_digits(int32_t number) {
  char text[16];
  // The precision pads with zeros to nine digits, so 42 becomes "000000042" and every cookie value
  // has the exact length loginrequired reads.
  std::snprintf(text, sizeof text, "%.9d", number);
  return text;
}

}  // namespace

std::string form_trim(std::string_view text) { return std::string(trim_controls(text)); }

bool has_line_break(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; built from the plain literal, the view
  // would end at the NUL and only CR and LF would count.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool loginrequired(const AdminContext& ctx, const THeaderInfo& request) {
  // With no password set, every request passes, whatever cookie it carries.
  if (ctx.app.prefs.adminpass.empty()) return false;
  std::string value = cookievalue("RPAL", request.Cookie, false);
  // A cookie shorter than nine characters, such as the eight digits "12345678", asks for a login
  // instead of throwing.
  if (value.size() < 9) return true;
  int32_t number = 0;
  // Nine decimal digits reach at most 999,999,999, so the number always fits an int32_t; anything
  // after the ninth character is ignored.
  for (size_t i = 0; i < 9; ++i) {
    char c = value[i];
    if (c < '0' || c > '9')
      throw EConvertError("'" + value.substr(0, 9) + "' is not a valid integer value");
    number = number * 10 + (c - '0');
  }
  // A session number of 0 means no login since start-up, so a cookie of nine zeros never passes.
  return number != ctx.session.number() || ctx.session.number() == 0;
}

void login_page(AdminContext& ctx, const tGob& vars, Krec& out) {
  // The "---" placeholder keeps `errors` non-empty until a form is posted, so a first visit shows
  // the form.
  std::string errors = "---";
  if (vars.formvalue("valid") == "1") {
    errors.clear();
    // Typed text is trimmed and lower-cased before comparing, so " SeCrEt " matches a stored
    // "secret"; with no password stored, an empty entry matches.
    if (lower_ascii(form_trim(vars.formvalue("pass"))) != ctx.app.prefs.adminpass)
      errors += "<LI>Incorrect password.";
  }
  if (errors.empty()) {
    // start_new replaces the session number, so any cookie from an earlier login stops matching.
    ctx.extraheaders += rpal_cookie_line(nine_digits(ctx.session.start_new()));
    redirectpage("/", out);
    return;
  }
  page_frame(ctx, "Login", false, out);
  heading("Login", out);
  submission_errors(errors, out);
  form_start("login", out);
  form_label("Password", false, out);
  inputfield("pass", "", 20, 12, true, out);
  help_row("Please enter your password.", out);
  form_end(out);
  out.append(kSubmitButton);
  page_footer(ctx, out);
}

void logout_page(AdminContext& ctx, const tGob& vars, Krec& out) {
  // Only "logout?confirm" acts; it empties this browser's cookie and leaves the session number as
  // it is.
  if (vars.querypart(0) == "confirm") {
    ctx.extraheaders += rpal_cookie_line("");
    redirectpage("/", out);
    return;
  }
  page_frame(ctx, "Logout", true, out);
  heading("Logout", out);
  out.append(
      "Are you sure?  Click logout to confirm.<BLOCKQUOTE>[ <A HREF=logout?confirm>Logout</A> "
      "]</BLOCKQUOTE>");
  page_footer(ctx, out);
}

void home_page(AdminContext& ctx, const THeaderInfo& request, Krec& out) {
  if (loginrequired(ctx, request)) {
    redirectpage("login", out);
    return;
  }
  page_frame(ctx, "Home", true, out);
  heading(ctx.app.productname, out);
  out.append("Welcome to the remote admin interface for ", ctx.window_title,
             ".  With this service you can configure the reverse proxy from any PC via a browser - "
             "without having to use bespoke client software.");
  // The note shows the configured admin port, telling the user where the interface is open without
  // a password.
  if (ctx.app.prefs.adminpass.empty())
    out.append(
        "<BLOCKQUOTE><B>Note:</B> You do not have a password setup for admin.  This means "
        "anybody can access this interface using port ",
        std::to_string(ctx.app.prefs.adminport),
        " on this computer using a browser.  To <A HREF=secure>setup a password</A> click "
        "here.</BLOCKQUOTE>");
  page_footer(ctx, out);
}

void security_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out) {
  if (loginrequired(ctx, request)) {
    redirectpage("login", out);
    return;
  }
  page_frame(ctx, "Admin Security", true, out);
  heading("Admin Security", out);
  std::string errors = "---";
  std::string first;
  std::string second;
  if (vars.formvalue("valid") == "1") {
    errors.clear();
    first = lower_ascii(form_trim(vars.formvalue("pass")));
    second = lower_ascii(form_trim(vars.formvalue("pass2")));
    // Both checks run, so a mismatched pair containing line breaks lists both errors.
    if (first != second) errors += "<LI>The two passwords you entered were not the same!";
    if (has_line_break(first) || has_line_break(second))
      errors += "<LI>The password cannot contain line breaks.";
    if (errors.empty()) {
      if (first.empty()) {
        // An emptied password also drops the current login number back to 0.
        ctx.session.clear();
        out.append(
            "Your password has now been set to empty.<BR><BR><B>Warning:</B> This means no "
            "password is needed to access this interface on port ",
            std::to_string(ctx.app.prefs.adminport), ".");
      } else {
        out.append("Your password has been set.  You will now be required to logon.");
      }
      out.append("<BLOCKQUOTE>[ <A HREF=/>Okay</A> ]</BLOCKQUOTE>");
      // The password is set in memory before saving, so when savesettings throws the new value
      // stays in effect.
      ctx.app.prefs.adminpass = first;
      savesettings(ctx.app);
    }
  } else {
    // On a first visit both fields are filled with the stored password.
    first = ctx.app.prefs.adminpass;
    second = ctx.app.prefs.adminpass;
  }
  if (!errors.empty()) {
    submission_errors(errors, out);
    form_start("secure", out);
    form_label("Password", false, out);
    inputfield("pass", first, 20, 12, true, out);
    form_label("", false, out);
    inputfield("pass2", second, 20, 12, true, out);
    help_row("Please enter your chosen password twice to confirm.", out);
    form_end(out);
    out.append(kSubmitButton);
  }
  page_footer(ctx, out);
}
