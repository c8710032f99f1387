/*
 * Table-driven checks of the settings logic; each failure is labelled with the input that produced
 * it.
 */
#include "shell/gui/settings_logic.h"

#include <gtest/gtest.h>

namespace {

// A fallback of -1 lies outside 1..65535, so every rejected input shows up as -1 and cannot be
// mistaken for a parsed port.
TEST(SettingsLogic, ParsePort) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"8080", 8080}, {" 8080\t", 8080}, {"+443", 443},  {"1", 1},       {"65535", 65535},
      {"", -1},       {"abc", -1},       {"80a", -1},    {"8 0", -1},    {"0", -1},
      {"65536", -1},  {"-80", -1},       {"0x50", -1},   {"+", -1},      {"99999999999999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text, -1), c.want) << "'" << c.text << "'";
}

TEST(SettingsLogic, DecideOnOk) {
  const NetSettings old{8080, 8082, "127.0.0.1"};
  struct Case {
    const char *service, *admin, *bind;
    NetSettings want;
    bool clashed, changed;
  } cases[] = {
      // Unchanged fields: saved as they are, no restart.
      {"8080", "8082", "127.0.0.1", {8080, 8082, "127.0.0.1"}, false, false},
      {" 8080 ", "8082 ", " 127.0.0.1 ", {8080, 8082, "127.0.0.1"}, false, false},
      // Fields that are no port fall back to 80 and 8082.
      {"abc", "8082", "127.0.0.1", {80, 8082, "127.0.0.1"}, false, true},
      {"8080", "", "127.0.0.1", {8080, 8082, "127.0.0.1"}, false, false},
      {"x", "y", "127.0.0.1", {80, 8082, "127.0.0.1"}, false, true},
      // Equal ports: the admin port takes its old value, then the service port if still equal.
      {"8082", "8082", "127.0.0.1", {8080, 8082, "127.0.0.1"}, true, false},
      {"9000", "9000", "127.0.0.1", {9000, 8082, "127.0.0.1"}, true, true},
      {"8082", "junk", "127.0.0.1", {8080, 8082, "127.0.0.1"}, true, false},
      // Only the address changed.
      {"8080", "8082", "  10.1.2.3  ", {8080, 8082, "10.1.2.3"}, false, true},
      {"8080", "8082", "", {8080, 8082, ""}, false, true},
  };
  for (const Case& c : cases) {
    SettingsDecision d = decide_settings(old, c.service, c.admin, c.bind);
    // Labels each failure below with the three fields joined by "|", since one table row feeds
    // five checks.
    SCOPED_TRACE(std::string(c.service) + "|" + c.admin + "|" + c.bind);
    EXPECT_EQ(d.settings.serviceport, c.want.serviceport);
    EXPECT_EQ(d.settings.adminport, c.want.adminport);
    EXPECT_EQ(d.settings.bindto, c.want.bindto);
    EXPECT_EQ(d.ports_clashed, c.clashed);
    EXPECT_EQ(d.changed, c.changed);
  }
}

// The port is appended in decimal with no trailing slash.
TEST(SettingsLogic, AdminUrl) { EXPECT_EQ(admin_url(8082), "http://127.0.0.1:8082"); }

}  // namespace
