// Feeds arbitrary bytes to the readers of stored files and of Internet dates: the rule list, a
// rule file (with its modification texts), a condition file, the settings file and parsedate.
// None may crash, hang or read out of bounds; a condition file may only fail with ERuleFileError.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/rule_files.h"
#include "store/settings.h"
#include "webutil/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string damage;
  list_ids_from_bytes(text, damage);

  rule r;
  static_cast<rulerec&>(r) = rulerec_from_text(text);
  parsemods(r.requestmod, r.requestmods);
  parsemods(r.responsemod, r.responsemods);
  // What was read must be writable and read back the same.
  try {
    check_storable(static_cast<const rulerec&>(r));
    const rulerec again = rulerec_from_text(rulerec_text(r));
    if (again.name != r.name || again.port != r.port || again.enabled != r.enabled) __builtin_trap();
  } catch (const EUnstorableValue&) {
  }

  try {
    conditions_from_text(text, r.conditions);
  } catch (const ERuleFileError&) {
  }
  conditions_text(r.conditions);

  settings_from_lines(parse_record_lines(text));

  const DateTime now{std::chrono::seconds(1765555200)};
  parsedate(text, now);
  return 0;
}
