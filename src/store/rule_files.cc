/*
 * Stores the rule table as files in one folder: a binary list of ids, one key=value record per
 * rule and one "[SEP]"-separated line per condition. The pure text functions convert between bytes
 * and the in-memory rulerec, act and id list. The load and save functions wrap them with
 * FileSystem reads and writes. Loads record damage in a RuleFileState. Each save checks every
 * value it will write before anything else, and every save or removal calls preserve_if_damaged
 * before its first write, so a damaged folder is copied before it changes.
 */
#include "store/rule_files.h"

#include <time.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "platform/file_system.h"

namespace {

// The field separator of condition lines. Values that contain it are refused on save, because on
// reload they would split into extra fields.
constexpr std::string_view kSep = "[SEP]";

std::string list_path(std::string_view appdir) { return rules_folder(appdir) + "/list"; }

// Builds "<rules folder>/<id><extension>". For example, id 7 with ".act" gives
// ".../data/rules/7.act", and a negative id keeps its minus sign in the name.
std::string rule_path(std::string_view appdir, int32_t id, std::string_view extension) {
  return rules_folder(appdir) + "/" + std::to_string(id) + std::string(extension);
}

// Starts from the highest byte at at+3 and shifts each lower byte in, so the bytes 02 00 00 00
// give 2. The caller must make sure that four bytes exist from at onwards.
uint32_t read_le32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// Writes the two's-complement bits lowest byte first, so -1 becomes four 0xff bytes and read_le32
// plus a cast to int32 gives -1 back.
void append_le32(std::string& out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Splits at every "[SEP]". An empty line gives no pieces at all. A trailing separator leaves an
// empty last piece, so "a[SEP]b[SEP]" yields "a", "b" and "".
std::vector<std::string_view> split_sep(std::string_view line) {
  std::vector<std::string_view> pieces;
  if (line.empty()) return pieces;
  size_t pos = 0;
  while (true) {
    const size_t at = line.find(kSep, pos);
    if (at == std::string_view::npos) {
      pieces.push_back(line.substr(pos));
      return pieces;
    }
    pieces.push_back(line.substr(pos, at - pos));
    pos = at + kSep.size();
  }
}

// The value starts at the default, so whatever parse_int32 leaves unchanged reads as the default;
// the tests expect an id of "x" to load as 0.
int32_t to_int(std::string_view text, int32_t default_value) {
  int32_t value = default_value;
  parse_int32(text, value);
  return value;
}

// Adds the separator to the single-line check, because a "[SEP]" inside one field would shift
// every later field of its line by one.
void check_condition_field(std::string_view what, std::string_view value) {
  check_single_line(what, value);
  if (value.find(kSep) != std::string_view::npos) {
    throw EUnstorableValue(std::string(what) + " cannot hold \"[SEP]\".");
  }
}

// UTC time as YYYYMMDD-HHMMSS. That is fifteen characters, which the 32-byte buffer holds with its
// terminator.
std::string utc_stamp() {
  const time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &parts);
  return buf;
}

// Before the first write after a damaged load, copies the folder so that what the load could not
// read is kept somewhere the saves will not touch.
void preserve_if_damaged(FileSystem& fs, std::string_view appdir, RuleFileState& state) {
  // The flag is cleared only after copy_folder returns. A copy that throws leaves it set, and the
  // next save tries again before writing.
  if (!state.damaged) return;
  const std::string folder = rules_folder(appdir);
  // With no folder there is nothing to keep, so the flag is cleared without a copy.
  if (!fs.exists(folder)) {
    state.damaged = false;
    return;
  }
  const std::string base = folder + ".damaged-" + utc_stamp();
  std::string target = base;
  // If a copy was already made in the same second, "-2", "-3" and so on are appended until the
  // name is free.
  for (int n = 2; fs.exists(target); ++n) target = base + "-" + std::to_string(n);
  fs.copy_folder(folder, target);
  state.preserved_copy = target;
  state.damaged = false;
  std::cerr << "vexo: the rule files were damaged when loaded; their folder was copied to "
            << target << " before saving\n";
}

}  // namespace

std::string rules_folder(std::string_view appdir) { return std::string(appdir) + "/data/rules"; }

std::vector<int32_t> list_ids_from_bytes(std::string_view bytes, std::string& damage) {
  damage.clear();
  std::vector<int32_t> ids;
  if (bytes.size() < 4) {
    if (!bytes.empty()) damage = "the rule list file is " + std::to_string(bytes.size()) + " bytes long";
    return ids;
  }
  // The count is read unsigned and then cast to int32, so a set high bit makes it negative. That
  // gives no ids and no damage, even when more bytes follow.
  const int32_t count = static_cast<int32_t>(read_le32(bytes, 0));
  if (count <= 0) return ids;
  // Only whole ids after the four count bytes are counted, and a trailing partial id is dropped.
  // For 10 bytes with count 3, present is 1 and n is 1, and damage is reported because 10 differs
  // from 4 + 4 * 3 = 16.
  const size_t present = (bytes.size() - 4) / 4;
  const size_t wanted = static_cast<size_t>(count);
  const size_t n = std::min(present, wanted);
  ids.reserve(n);
  for (size_t k = 0; k < n; ++k) ids.push_back(static_cast<int32_t>(read_le32(bytes, 4 + 4 * k)));
  if (bytes.size() != 4 + 4 * wanted) {
    damage = "the rule list file names " + std::to_string(count) + " rules but holds " +
             std::to_string(bytes.size()) + " bytes; " + std::to_string(n) + " rules were read";
  }
  return ids;
}

std::string list_bytes(const ruletable& table) {
  std::string out;
  out.reserve(4 + 4 * table.size());
  // The count comes first, then the ids in table order rather than id order.
  append_le32(out, static_cast<int32_t>(table.size()));
  for (const auto& r : table) append_le32(out, r->id);
  return out;
}

// Each field takes its key's value, or the default given here when the key is absent. The three
// multi-line fields are decoded from their single-line stored form.
rulerec rulerec_from_text(std::string_view text) {
  RecordLines lines = parse_record_lines(text);
  rulerec rec;
  rec.name = readstring(lines, "name", "");
  rec.address = readstring(lines, "address", "");
  rec.port = readint(lines, "port", 0);
  rec.descr = decodemultiline(readstring(lines, "descr", ""));
  rec.requestmod = decodemultiline(readstring(lines, "requestmod", ""));
  rec.responsemod = decodemultiline(readstring(lines, "responsemod", ""));
  rec.conditionidCOUNT = readint(lines, "conditionidCOUNT", 0);
  rec.requestidCOUNT = readint(lines, "requestidCOUNT", 0);
  rec.responseidCOUNT = readint(lines, "responseidCOUNT", 0);
  rec.enabled = readbool(lines, "enabled", true);
  rec.changelocation = readbool(lines, "changelocation", true);
  rec.password = readstring(lines, "password", "");
  return rec;
}

// The order of these calls fixes the order of lines in the file, which the tests compare byte for
// byte.
std::string rulerec_text(const rulerec& rec) {
  RecordLines lines;
  writestring(lines, "name", rec.name);
  writestring(lines, "address", rec.address);
  writeint(lines, "port", rec.port);
  writestring(lines, "descr", encodemultiline(rec.descr));
  writestring(lines, "requestmod", encodemultiline(rec.requestmod));
  writestring(lines, "responsemod", encodemultiline(rec.responsemod));
  writeint(lines, "conditionidCOUNT", rec.conditionidCOUNT);
  writeint(lines, "requestidCOUNT", rec.requestidCOUNT);
  writeint(lines, "responseidCOUNT", rec.responseidCOUNT);
  writebool(lines, "enabled", rec.enabled);
  writebool(lines, "changelocation", rec.changelocation);
  writestring(lines, "password", rec.password);
  return record_text(lines);
}

// Each line needs at least nine pieces. Pieces after the ninth, such as the empty one left by the
// trailing separator, are ignored. The error counts lines from 1, and conditions appended before
// the bad line stay in out.
void conditions_from_text(std::string_view text, ActList& out) {
  const RecordLines lines = parse_record_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::vector<std::string_view> pieces = split_sep(lines[n]);
    if (pieces.size() < 9) {
      throw ERuleFileError("Condition line " + std::to_string(n + 1) + " has " +
                           std::to_string(pieces.size()) + " fields instead of nine");
    }
    auto c = std::make_unique<act>();
    // Numbers that do not parse fall back to the defaults given here.
    c->id = to_int(pieces[0], 0);
    c->hfield = to_int(pieces[1], kFieldHost);
    c->mode = to_int(pieces[2], kModeSimple);
    c->searchstr = pieces[3];
    c->plainstr = pieces[4];
    c->wildcard = to_int(pieces[5], kWildExact);
    c->boolop = to_int(pieces[6], kBoolOr);
    // Only the exact lowercase "true" sets casesens, so "True" reads as false.
    c->casesens = pieces[7] == "true";
    c->custhead = pieces[8];
    // Only regex-mode conditions get a pattern; for every other mode, regex is left as the new act
    // made it.
    if (c->mode == kModeRegex) c->regex.set(c->searchstr);
    out.push_back(std::move(c));
  }
}

std::string conditions_text(const ActList& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    // Every one of the nine pieces, the last included, is followed by "[SEP]", and then CR LF ends
    // the line. An empty list gives an empty string.
    for (const std::string& piece :
         {std::to_string(c->id), std::to_string(c->hfield), std::to_string(c->mode), c->searchstr,
          c->plainstr, std::to_string(c->wildcard), std::to_string(c->boolop),
          std::string(c->casesens ? "true" : "false"), c->custhead}) {
      out.append(piece);
      out.append(kSep);
    }
    out.append("\r\n");
  }
  return out;
}

void check_storable(const rulerec& rec) {
  check_single_line("The rule name", rec.name);
  check_single_line("The rule address", rec.address);
  check_single_line("The rule password", rec.password);
  // The multi-line fields are checked only for NUL, because their line breaks are stored through
  // encodemultiline.
  check_no_nul("The description", rec.descr);
  check_no_nul("The request modifications", rec.requestmod);
  check_no_nul("The response modifications", rec.responsemod);
}

void check_storable(const act& condition) {
  check_condition_field("The search string", condition.searchstr);
  check_condition_field("The plain search string", condition.plainstr);
  check_condition_field("The custom field name", condition.custhead);
}

void loadrule(FileSystem& fs, std::string_view appdir, int32_t id, rulerec& rec) {
  const std::optional<std::string> text = fs.read_file(rule_path(appdir, id, ".txt"));
  // A missing file reads as empty text, so every field takes its default and rec is overwritten in
  // full.
  rec = rulerec_from_text(text ? std::string_view(*text) : std::string_view());
}

void saverule(FileSystem& fs, std::string_view appdir, int32_t id, const rulerec& rec,
              RuleFileState& state) {
  // The check runs first, so an unstorable value throws before the damaged folder is copied or any
  // file is written.
  check_storable(rec);
  preserve_if_damaged(fs, appdir, state);
  fs.write_file(rule_path(appdir, id, ".txt"), rulerec_text(rec));
}

void loadconditions(FileSystem& fs, std::string_view appdir, rule& r) {
  const std::optional<std::string> text = fs.read_file(rule_path(appdir, r.id, ".act"));
  // The conditions are appended, not replaced, so r.conditions should start empty to avoid
  // duplicates. A missing file adds nothing.
  if (text) conditions_from_text(*text, r.conditions);
}

void saveconditions(FileSystem& fs, std::string_view appdir, const rule& r, RuleFileState& state) {
  for (const auto& c : r.conditions) check_storable(*c);
  preserve_if_damaged(fs, appdir, state);
  fs.write_file(rule_path(appdir, r.id, ".act"), conditions_text(r.conditions));
}

void loadrules(FileSystem& fs, std::string_view appdir, ruletable& table, RuleFileState& state) {
  // Any exception, from reading or from parsing, marks the state damaged before it propagates.
  // Rules pushed before the failure stay in table.
  try {
    const std::optional<std::string> bytes = fs.read_file(list_path(appdir));
    // No list file means an empty table, and it is not damage.
    if (!bytes) return;
    std::string damage;
    const std::vector<int32_t> ids = list_ids_from_bytes(*bytes, damage);
    // A mismatched list is not fatal: the ids that were read still load, and the flag makes the
    // next save copy the folder first.
    if (!damage.empty()) {
      state.damaged = true;
      std::cerr << "vexo: " << damage << "\n";
    }
    for (int32_t id : ids) {
      auto r = std::make_unique<rule>();
      r->id = id;
      loadrule(fs, appdir, id, *r);
      loadconditions(fs, appdir, *r);
      // The modification texts come from the rule file, so they can only be parsed into mod lists
      // after loadrule.
      parsemods(r->requestmod, r->requestmods);
      parsemods(r->responsemod, r->responsemods);
      table.push_back(std::move(r));
    }
  } catch (...) {
    state.damaged = true;
    throw;
  }
}

void saverules(FileSystem& fs, std::string_view appdir, const ruletable& table,
               RuleFileState& state) {
  for (const auto& r : table) {
    // Every rule and every condition is checked before the copy or any write, so one bad value
    // leaves the folder untouched.
    check_storable(static_cast<const rulerec&>(*r));
    for (const auto& c : r->conditions) check_storable(*c);
  }
  preserve_if_damaged(fs, appdir, state);
  // An empty table removes only the list. Rule files left on disk are then named by nothing, and
  // loadrules will not read them.
  if (table.empty()) {
    fs.remove_file(list_path(appdir));
    return;
  }
  // Rule files are written before the list, so a save that stops part-way leaves the old list
  // naming files that exist.
  for (const auto& r : table) {
    fs.write_file(rule_path(appdir, r->id, ".txt"), rulerec_text(*r));
    fs.write_file(rule_path(appdir, r->id, ".act"), conditions_text(r->conditions));
  }
  fs.write_file(list_path(appdir), list_bytes(table));
}

void removerulefiles(FileSystem& fs, std::string_view appdir, int32_t id, RuleFileState& state) {
  // Deleting counts as a change, so a damaged folder is copied before these files go.
  preserve_if_damaged(fs, appdir, state);
  fs.remove_file(rule_path(appdir, id, ".txt"));
  fs.remove_file(rule_path(appdir, id, ".act"));
}
