/*
 * Binds each store operation to the process state by passing state.fs, state.appdir and the member
 * that operation works on to the overload with the same name.
 */
#include "store/app_state.h"

void createdatafolders(AppState& state) { state.fs->create_dirs(rules_folder(state.appdir)); }

void loadsettings(AppState& state) { loadsettings(*state.fs, state.appdir, state.prefs); }

void savesettings(AppState& state) { savesettings(*state.fs, state.appdir, state.prefs); }

int32_t newruleid(AppState& state) { return newruleid(*state.fs, state.appdir, state.prefs); }

// Loads and saves also pass state.rulefiles, so the record of what the last load found stays with
// the table.
void loadrules(AppState& state) {
  loadrules(*state.fs, state.appdir, state.rules, state.rulefiles);
}

void saverules(AppState& state) {
  saverules(*state.fs, state.appdir, state.rules, state.rulefiles);
}

void saveconditions(AppState& state, const rule& r) {
  saveconditions(*state.fs, state.appdir, r, state.rulefiles);
}

void removerulefiles(AppState& state, int32_t id) {
  removerulefiles(*state.fs, state.appdir, id, state.rulefiles);
}
