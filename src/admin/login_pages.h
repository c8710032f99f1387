#pragma once

// The admin login: the check protected pages make, the login and logout pages, the home page and
// the Admin Security page where the admin password is set. All run inside the rule table's write
// hold (see AdminDispatcher), which also guards the admin session number and prefs.adminpass.

#include "admin/admin_context.h"

class Krec;
class tGob;
struct THeaderInfo;

// True when an admin password is set and the request's "RPAL" cookie does not carry the current
// login number in its first nine digits. Throws EConvertError when those nine characters are not
// a number.
bool loginrequired(const AdminContext& ctx, const THeaderInfo& request);

// "/login": the password form; a right password starts a new login, sets the RPAL cookie in
// ctx.extraheaders and sends the browser to "/".
void login_page(AdminContext& ctx, const tGob& vars, Krec& out);

// "/logout": a confirmation question; "logout?confirm" empties this browser's RPAL cookie.
void logout_page(AdminContext& ctx, const tGob& vars, Krec& out);

// "/": the welcome page, with a warning while no admin password is set.
void home_page(AdminContext& ctx, const THeaderInfo& request, Krec& out);

// "/secure": sets the admin password (typed twice); saves the settings. Throws the store's error
// when the settings file cannot be written (the new password then stays in memory).
void security_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out);

// Helpers shared by the form pages.
// A copy of `text` without the bytes <= ' ' at both ends (trim_controls of common/text.h).
std::string form_trim(std::string_view text);
// True when `text` holds CR, LF or NUL, which a one-line stored value cannot keep.
bool has_line_break(std::string_view text);
