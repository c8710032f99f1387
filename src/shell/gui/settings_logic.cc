/*
 * Turns the dialog's raw field text into the settings to save. Fields are trimmed, ports are
 * parsed strictly with a fallback for each field, a clash between equal ports is undone from the
 * old values, and the result is compared with the old settings to decide whether a restart is
 * needed.
 */
#include "shell/gui/settings_logic.h"

namespace {

// Every byte up to and including the space counts as blank. The cast keeps bytes 128 to 255 from
// reading as negative and being trimmed.
bool blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string trim_field(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

int32_t parse_port(std::string_view text, int32_t fallback) {
  std::string t = trim_field(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
    // Checked after each digit, so a long run of digits stops at the first value over 65535 and
    // never overflows; leading zeros pass, so "0080" gives 80.
    if (value > 65535) return fallback;
  }
  // Zero, "000" included, is no port and takes the fallback.
  return value >= 1 ? static_cast<int32_t>(value) : fallback;
}

SettingsDecision decide_settings(const NetSettings& old, std::string_view service_field,
                                 std::string_view admin_field, std::string_view bind_field) {
  SettingsDecision d;
  d.settings.serviceport = parse_port(service_field, 80);
  d.settings.adminport = parse_port(admin_field, 8082);
  d.settings.bindto = trim_field(bind_field);
  if (d.settings.serviceport == d.settings.adminport) {
    d.ports_clashed = true;
    d.settings.adminport = old.adminport;
    // With old 8080/8082, fields 8082 and 8082 give admin 8082; that still equals service 8082, so
    // service becomes 8080.
    if (d.settings.serviceport == d.settings.adminport) d.settings.serviceport = old.serviceport;
  }
  d.changed = !(d.settings == old);
  return d;
}

std::string admin_url(int32_t adminport) {
  return "http://127.0.0.1:" + std::to_string(adminport);
}
