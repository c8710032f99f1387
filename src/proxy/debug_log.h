#pragma once

// The debug log: one fixed-layout record per proxied exchange that reached a backend, appended to
// debuglog.txt in the program folder. Writers on many threads are serialised by the named lock of
// the file's path, so each record lands whole. Lines end in CR LF; the file is only appended to.

#include <ctime>
#include <string>
#include <string_view>

struct THeaderInfo;

// What one record shows besides the request itself.
struct DebugExchange {
  std::string_view client_ip;
  std::string_view path_sent;       // encoded path and query as sent to the backend
  std::string_view header_sent;     // request header block after the rule's edits
  std::string_view header_received; // backend status line and header lines, each + CR LF
  std::string_view header_to_client;  // the same after the Location rewrite and the rule's
                                      // response edits, without the final empty line
};

// The record's text, stamped with `local_time`.
std::string debug_record(const THeaderInfo& request, const DebugExchange& exchange,
                         const std::tm& local_time);

// "hh:nn:ss d mmm yy" with English month names, e.g. "08:05:09 6 Nov 94".
std::string debug_timestamp(const std::tm& local_time);

// Path of the log for the program folder `appdir`.
std::string debug_log_path(std::string_view appdir);

// Appends `record` to the log of `appdir` under the file's named lock, creating the file when it
// is absent. Throws EInOutError when the file cannot be opened or written; the file is closed and
// the lock released first.
void append_debug_record(std::string_view appdir, std::string_view record);
