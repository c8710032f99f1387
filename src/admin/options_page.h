#pragma once

// "/options": whether and with what the User-Agent of forwarded requests is replaced. Saves the
// settings before it answers; the proxy uses the new values from its next request on. Runs inside
// the rule table's write hold.

#include "admin/admin_context.h"

class Krec;
class tGob;
struct THeaderInfo;

// Throws the store's error when the settings file cannot be written (prefs keeps the new values).
void options_page(AdminContext& ctx, const THeaderInfo& request, const tGob& vars, Krec& out);
