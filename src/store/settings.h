#pragma once

// The settings record and its file, appdir + "/data/settings.ini". The in-memory prefrec is the
// truth while the program runs; every change is followed by savesettings. prefrec has no lock of
// its own: callers serialise changes (admin pages under the rule lock's write hold, the settings
// dialog on the GUI thread).

#include <cstdint>
#include <string>
#include <string_view>

#include "store/record_file.h"

class FileSystem;

struct prefrec {
  int32_t serviceport = 80;  // proxy server port
  int32_t adminport = 8082;  // admin server port
  std::string adminpass;     // trimmed, lower-cased; empty: admin pages need no login
  int32_t rulecounter = 0;   // last rule id issued
  std::string useragent = "Mozilla/3.0 (compatible; vexo Reverse Proxy)";
  bool changeuseragent = false;  // send `useragent` to backends instead of the browser's
  std::string bindto;        // service port address; shorter than 7 characters: all addresses
};

// appdir + "/data/settings.ini".
std::string settings_path(std::string_view appdir);

// Reads the fields from record lines; missing or unreadable values take the defaults above.
prefrec settings_from_lines(RecordLines lines);
// The seven lines of the file, in field order.
RecordLines settings_lines(const prefrec& prefs);
// Throws EUnstorableValue when a string field holds a line break or a NUL byte.
void check_storable(const prefrec& prefs);

// Replaces `prefs` with the file's values (all defaults when the file does not exist). Throws
// EInOutError when the file exists but cannot be read; `prefs` is then unchanged. Start-up must not
// run on defaults after that error: the next save would overwrite the unreadable file.
void loadsettings(FileSystem& fs, std::string_view appdir, prefrec& prefs);
// Writes all seven fields, replacing the file atomically. Throws EUnstorableValue (nothing
// written) or EInOutError (the previous file kept).
void savesettings(FileSystem& fs, std::string_view appdir, const prefrec& prefs);
// Raises prefs.rulecounter by one, saves, and returns the new value. When the save throws, the
// counter keeps its raised value (ids are never reused) and the error propagates.
int32_t newruleid(FileSystem& fs, std::string_view appdir, prefrec& prefs);
