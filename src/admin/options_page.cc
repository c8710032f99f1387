/*
 * Serves the Options page, where the User-Agent value and the switch that makes the proxy use it
 * are edited and saved. It follows the same login check and "---" first-visit pattern as the
 * security page, and the posted values are trimmed and validated first.
 */
#include "admin/options_page.h"

#include "admin/login_pages.h"
#include "admin/page_frame.h"
#include "store/app_state.h"
#include "webutil/form_controls.h"
#include "webutil/krec.h"
#include "webutil/request_vars.h"
#include "webutil/url_cookie.h"

void options_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out) {
  if (loginrequired(ctx, request)) {
    redirectpage("login", out);
    return;
  }
  page_frame(ctx, "Options", true, out);
  heading("Options", out);
  std::string errors = "---";
  std::string useragent = ctx.app.prefs.useragent;
  // The checkbox starts from the stored value and is replaced by the posted one; an unticked box
  // sends nothing, which reads as false.
  bool change = ctx.app.prefs.changeuseragent;
  if (vars.formvalue("valid") == "1") {
    errors.clear();
    useragent = form_trim(vars.formvalue("useragent"));
    change = vars.formvalue("changeuseragent") == "1";
    if (useragent.empty()) errors += "<LI>The user agent cannot be blank.";
    // A line break would end the User-Agent line early and smuggle header lines to the backends.
    if (has_line_break(useragent)) errors += "<LI>The user agent cannot contain line breaks.";
    if (errors.empty()) {
      out.append("The changes have been saved.", "<BLOCKQUOTE>[ <A HREF=/>Okay</A> ]</BLOCKQUOTE>");
      // The prefs are changed before savesettings, so a failed save still leaves the new values in
      // memory.
      ctx.app.prefs.useragent = useragent;
      ctx.app.prefs.changeuseragent = change;
      savesettings(ctx.app);
    }
  }
  if (!errors.empty()) {
    submission_errors(errors, out);
    form_start("options", out);
    form_label("User Agent", false, out);
    checkboxfield("changeuseragent", "1", "Change User Agent", change, out);
    inputfield("useragent", useragent, 50, 0, false, out);
    help_row(
        "This is the HTTP user agent field passed to your web server from the Reverse Proxy. Leave "
        "this option disabled if you want to simply use the value sent by client browsers.",
        out);
    form_end(out);
    out.append(kSubmitButton);
  }
  page_footer(ctx, out);
}
