#pragma once

// What every admin page handler gets besides its request: the process state, the admin login,
// the program title, the time the request arrived, and the response record's extra header lines.
// One AdminContext lives for one admin request, inside the rule table's write hold.

#include <string>

#include "admin/admin_session.h"
#include "webutil/dates.h"

struct AppState;

struct AdminContext {
  AppState& app;
  AdminSession& session;
  const std::string& window_title;
  DateTime now;               // the request's arrival (UTC); footer year and "Rule Updated" time
  std::string extraheaders;   // header lines sent as they are, each ending in CRLF
};
