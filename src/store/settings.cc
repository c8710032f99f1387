/*
 * Maps prefrec to and from the record lines of the settings file and reads or writes that file.
 * Load and save both go through the one path from settings_path; a save checks every string field
 * before anything is written. newruleid issues rule ids by raising the stored counter and saving
 * it before returning the new id.
 */
#include "store/settings.h"

#include <limits>

#include "platform/file_system.h"

std::string settings_path(std::string_view appdir) {
  return std::string(appdir) + "/data/settings.ini";
}

prefrec settings_from_lines(RecordLines lines) {
  // d holds the declared defaults, so each missing or unreadable key falls back to exactly those
  // values.
  const prefrec d;
  prefrec p;
  p.serviceport = readint(lines, "serviceport", d.serviceport);
  p.adminport = readint(lines, "adminport", d.adminport);
  p.adminpass = readstring(lines, "adminpass", d.adminpass);
  p.rulecounter = readint(lines, "rulecounter", d.rulecounter);
  p.useragent = readstring(lines, "useragent", d.useragent);
  p.changeuseragent = readbool(lines, "changeuseragent", d.changeuseragent);
  p.bindto = readstring(lines, "bindto", d.bindto);
  return p;
}

RecordLines settings_lines(const prefrec& p) {
  RecordLines lines;
  writeint(lines, "serviceport", p.serviceport);
  writeint(lines, "adminport", p.adminport);
  writestring(lines, "adminpass", p.adminpass);
  writeint(lines, "rulecounter", p.rulecounter);
  writestring(lines, "useragent", p.useragent);
  writebool(lines, "changeuseragent", p.changeuseragent);
  writestring(lines, "bindto", p.bindto);
  return lines;
}

void check_storable(const prefrec& p) {
  check_single_line("The admin password", p.adminpass);
  check_single_line("The user agent", p.useragent);
  check_single_line("The bound address", p.bindto);
}

void loadsettings(FileSystem& fs, std::string_view appdir, prefrec& prefs) {
  // prefs is assigned only after the read and parse have returned, so a throwing read leaves it as
  // it was.
  prefs = settings_from_lines(load_record_file(fs, settings_path(appdir)));
}

void savesettings(FileSystem& fs, std::string_view appdir, const prefrec& prefs) {
  // Checked first, so a refused value causes no write at all.
  check_storable(prefs);
  save_record_file(fs, settings_path(appdir), settings_lines(prefs));
}

int32_t newruleid(FileSystem& fs, std::string_view appdir, prefrec& prefs) {
  // Checked before the increment, since raising the maximum would overflow int32_t.
  if (prefs.rulecounter == std::numeric_limits<int32_t>::max()) {
    throw Exception("No rule ids are left: the rule counter is at its maximum.");
  }
  // For example a counter of 41 becomes 42, is saved, and 42 is returned only after the save
  // succeeded.
  ++prefs.rulecounter;
  savesettings(fs, appdir, prefs);
  return prefs.rulecounter;
}
