#pragma once

// The rule table on disk, under appdir + "/data/rules": "list" (a little-endian int32 count, then
// that many int32 ids in table order), "<id>.txt" (the rule's fields as a record file) and
// "<id>.act" (one condition per line, nine fields each followed by "[SEP]").
//
// Saves never leave a half-written file: each file is written to a temporary name and renamed.
// saverules writes every rule's files before the list, so the list never names a missing file.
// A save first checks every value it will write and throws EUnstorableValue before writing
// anything when one cannot be stored.
//
// When a load found damage (a short list file, a bad condition line, an unreadable file), the
// first save afterwards copies the whole folder to "data/rules.damaged-<YYYYMMDD-HHMMSS>" before it
// writes, because the save rewrites the list without what could not be loaded.
//
// Not thread-safe: loads run at start-up, saves under the rule lock's write hold.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/record_file.h"
#include "store/rule_model.h"

class FileSystem;

// A condition file that cannot be read back (a line with fewer than nine fields).
VEXO_ERROR_CLASS(ERuleFileError, Exception);

// What the last load found, consulted by every save.
struct RuleFileState {
  bool damaged = false;        // set by a damaged load, cleared once the folder has been copied
  std::string preserved_copy;  // the folder the last copy went to, empty when none was made
};

// appdir + "/data/rules".
std::string rules_folder(std::string_view appdir);

// --- Formats, pure text ---------------------------------------------------------------------

// The ids of a list file. A count of 0 or less gives none. When the bytes do not match the count
// (too few ids, extra bytes), the ids present are returned and `damage` gets a description;
// otherwise `damage` is emptied.
std::vector<int32_t> list_ids_from_bytes(std::string_view bytes, std::string& damage);
// The list file of `table`: count and ids, little-endian.
std::string list_bytes(const ruletable& table);

// The fields of a rule file; missing keys take the defaults (port 0, enabled and changelocation
// true, everything else empty).
rulerec rulerec_from_text(std::string_view text);
// The twelve lines of a rule file, CR LF ended.
std::string rulerec_text(const rulerec& rec);

// Appends the conditions of a condition file to `out`. Throws ERuleFileError for a line with fewer
// than nine fields (an empty line included); the conditions before it stay appended.
void conditions_from_text(std::string_view text, ActList& out);
// The condition file of `conditions`; empty for none.
std::string conditions_text(const ActList& conditions);

// Throw EUnstorableValue when a value cannot be stored faithfully: a line break or NUL in name,
// address or password, a NUL in the multi-line fields; "[SEP]", a line break or NUL in searchstr,
// plainstr or custhead. Editors may call these before changing the table.
void check_storable(const rulerec& rec);
void check_storable(const act& condition);

// --- Files ----------------------------------------------------------------------------------

// Appends the rules of the folder to `table` (expected empty). No list file: nothing. Damage is
// reported on standard error and marks `state`. Throws ERuleFileError for a bad condition line
// and EInOutError for an unreadable file: the rules loaded before stay in the table, and `state`
// is marked damaged.
void loadrules(FileSystem& fs, std::string_view appdir, ruletable& table, RuleFileState& state);
// Writes every rule's .txt and .act, then the list file; an empty table removes the list file.
// Throws EUnstorableValue (nothing written) or EInOutError (files not yet replaced keep their
// previous content).
void saverules(FileSystem& fs, std::string_view appdir, const ruletable& table,
               RuleFileState& state);

// One rule file: a missing file gives the defaults.
void loadrule(FileSystem& fs, std::string_view appdir, int32_t id, rulerec& rec);
void saverule(FileSystem& fs, std::string_view appdir, int32_t id, const rulerec& rec,
              RuleFileState& state);

// One condition file: the load appends to r.conditions (a missing file adds none) and sets each
// Regular Expression condition's regex from its searchstr.
void loadconditions(FileSystem& fs, std::string_view appdir, rule& r);
void saveconditions(FileSystem& fs, std::string_view appdir, const rule& r, RuleFileState& state);

// Deletes <id>.txt and <id>.act where they exist.
void removerulefiles(FileSystem& fs, std::string_view appdir, int32_t id, RuleFileState& state);
