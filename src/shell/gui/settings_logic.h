#pragma once

// What the settings dialog decides, as pure functions over text: reading the port fields,
// resolving equal ports, telling whether a restart is needed, and the admin address.

#include <cstdint>
#include <string>
#include <string_view>

// The three settings the dialog edits.
struct NetSettings {
  int32_t serviceport = 80;
  int32_t adminport = 8082;
  std::string bindto;
  bool operator==(const NetSettings&) const = default;
};

// `text` without leading and trailing blanks and control characters.
std::string trim_field(std::string_view text);

// `text` trimmed, read as a decimal port number (an optional "+" then digits, 1..65535);
// `fallback` for anything else, including numbers that are no port.
int32_t parse_port(std::string_view text, int32_t fallback);

struct SettingsDecision {
  NetSettings settings;       // what is saved
  bool ports_clashed = false; // both fields named one port: tell "Setup Error"
  bool changed = false;       // differs from the old settings: restart needed
};

// The OK button: the fields read (service port 80 and admin port 8082 when not valid, the
// address trimmed); equal ports give the admin port its old value back, and if they are still
// equal the service port as well.
SettingsDecision decide_settings(const NetSettings& old, std::string_view service_field,
                                 std::string_view admin_field, std::string_view bind_field);

// "http://127.0.0.1:" + port: the admin interface as this machine reaches it.
std::string admin_url(int32_t adminport);
