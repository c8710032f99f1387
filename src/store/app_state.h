#pragma once

// AppState: the process state shared by the proxy workers, the admin pages and the shell, and the
// store operations on it. One instance lives for the whole run (owned by the shell's Program).
//
// Thread safety: `rules` and everything in it are guarded by `rulelock` (see tcriticalsectionRW
// for who holds it when). `prefs` is changed only under rulelock's write hold (admin pages) or by
// the settings dialog on the GUI thread. `rulefiles` belongs to the writer of the rule files,
// i.e. rulelock's write hold. The Locked* members are safe from any thread. appdir, devmode,
// productname, backend_timeout_ms and fs are set before the servers start and then only read.

#include <cstdint>
#include <string>

#include "common/locked.h"
#include "platform/file_system.h"
#include "store/rule_files.h"
#include "store/rule_model.h"
#include "store/settings.h"

struct AppState {
  std::string appdir;  // program folder, no trailing slash
  bool devmode = false;
  std::string productname = "vexo Reverse Proxy";
  prefrec prefs;
  ruletable rules;  // guarded by rulelock
  tcriticalsectionRW rulelock;
  LockedBool updateswitch, debuglog, shutdownflag;
  LockedInt activerequests, headcount, getcount, postcount;
  int backend_timeout_ms = 60000;
  RuleFileState rulefiles;                 // what the last rule load found
  FileSystem* fs = &real_file_system();    // not owned; tests may put a fault-injecting one here
};

// The store operations on the process state; each is the operation of settings.h or rule_files.h
// with state.fs and state.appdir, and throws what that one throws.

// Creates appdir/data and appdir/data/rules when missing. Throws EInOutError.
void createdatafolders(AppState& state);
void loadsettings(AppState& state);
void savesettings(AppState& state);
int32_t newruleid(AppState& state);
// Appends the stored rules to state.rules; see loadrules in rule_files.h for damage handling.
void loadrules(AppState& state);
void saverules(AppState& state);
void saveconditions(AppState& state, const rule& r);
void removerulefiles(AppState& state, int32_t id);
