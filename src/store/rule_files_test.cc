/*
 * Tests the rule file store against a temporary folder through FaultyFileSystem, which counts
 * changes and can make a chosen change fail. Each test gets its own fixture with one RuleFileState
 * that its saves and loads share. Because of that, damage seen by load() affects later saverules
 * calls. The cases cover exact bytes, round trips, defaults, deletion and reordering, failure
 * part-way through a save, refused values, and the copy kept after a damaged load.
 */
#include "store/rule_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_system.h"
#include "store/test_util.h"

namespace {

// Gives a fixed address and port 81, so that tests comparing file bytes or ports have known
// values.
std::unique_ptr<rule> make_rule(int32_t id, std::string name) {
  auto r = std::make_unique<rule>();
  r->id = id;
  r->name = std::move(name);
  r->address = "http://127.0.0.1";
  r->port = 81;
  return r;
}

// Takes the next id from conditionidCOUNT and raises it, so a rule's conditions get ids 0, 1, 2
// and the counter ends at their number. The mode is set before setsearchstr because the wildcard
// and the regex depend on it.
act& add_condition(rule& r, int32_t mode, std::string searchstr) {
  auto c = std::make_unique<act>();
  c->id = r.conditionidCOUNT++;
  c->mode = mode;
  setsearchstr(*c, searchstr);
  r.conditions.push_back(std::move(c));
  return *r.conditions.back();
}

class RuleFilesTest : public ::testing::Test {
 protected:
  // The rules folder must exist before the first save writes into it.
  RuleFilesTest() { fs_.create_dirs(folder()); }
  const std::string& appdir() const { return tmp_.path(); }
  std::string folder() const { return rules_folder(appdir()); }
  std::string file(const std::string& name) { return fs_.read_file(folder() + "/" + name).value_or("<none>"); }
  void put(const std::string& name, std::string_view bytes) { fs_.write_file(folder() + "/" + name, bytes); }

  // Three rules with ids 1, 2, 3, saved.
  ruletable saved_three() {
    ruletable table;
    for (int32_t id = 1; id <= 3; ++id) {
      table.push_back(make_rule(id, "rule " + std::to_string(id)));
      // Each "hostN*" ends in a star, so each condition is a starts-with condition.
      add_condition(*table.back(), kModeSimple, "host" + std::to_string(id) + "*");
    }
    saverules(fs_, appdir(), table, state_);
    return table;
  }

  // A fresh table each time, because loadrules appends.
  ruletable load() {
    ruletable table;
    loadrules(fs_, appdir(), table, state_);
    return table;
  }

  TempFolder tmp_;
  FaultyFileSystem fs_;
  RuleFileState state_;
};

TEST_F(RuleFilesTest, WorkedExamplesByteForByte) {
  ruletable table;
  // The ids are added as 3 then 1, to show that the list follows table order and not id order.
  table.push_back(make_rule(3, "New Rule"));
  table.push_back(make_rule(1, "New Rule"));
  act& c = add_condition(*table[0], kModeSimple, "intranet*");
  EXPECT_EQ(c.wildcard, kWildStartsWith);
  saverules(fs_, appdir(), table, state_);

  // The count 2, then ids 3 and 1, each as four little-endian bytes.
  EXPECT_EQ(file("list"), std::string("\x02\0\0\0\x03\0\0\0\x01\0\0\0", 12));
  // Rule 1 has make_rule's name, address and port with every other field at its default; the
  // booleans are stored as "t".
  EXPECT_EQ(file("1.txt"),
            "name=New Rule\r\naddress=http://127.0.0.1\r\nport=81\r\ndescr=\r\nrequestmod=\r\n"
            "responsemod=\r\nconditionidCOUNT=0\r\nrequestidCOUNT=0\r\nresponseidCOUNT=0\r\n"
            "enabled=t\r\nchangelocation=t\r\npassword=\r\n");
  // Nine fields, each followed by "[SEP]": id 0 from the counter, the search string and its
  // star-free form, casesens false, and an empty custom field name last.
  EXPECT_EQ(file("3.act"), "0[SEP]2[SEP]0[SEP]intranet*[SEP]intranet[SEP]2[SEP]0[SEP]false[SEP][SEP]\r\n");
  // A rule without conditions still gets an .act file, and that file is empty.
  EXPECT_EQ(file("1.act"), "");
}

TEST_F(RuleFilesTest, WholeTableRoundTrip) {
  ruletable table;
  table.push_back(make_rule(7, "intranet"));
  rule& r = *table.back();
  r.descr = "two\r\nlines";
  // The third line starts with a space, so it is not a mod of its own. It becomes the replacement
  // of the replace line above it.
  r.requestmod = "delete Via\r\nreplace uri ^/old/\r\n /new/";
  r.responsemod = "add X-Seen: Yes";
  r.password = "pw";
  r.enabled = false;
  r.changelocation = false;
  r.requestidCOUNT = 4;
  add_condition(r, kModeRegex, "^/app/.*$");
  act& custom = add_condition(r, kModeSimple, "*abc");
  custom.hfield = kFieldCustom;
  custom.custhead = "X-Tenant";
  custom.boolop = kBoolNot;
  custom.casesens = true;
  table.push_back(make_rule(2, "second"));

  saverules(fs_, appdir(), table, state_);
  // The description's CR LF is stored encoded, so the record keeps one line per key.
  EXPECT_NE(file("7.txt").find("descr=two&#13;lines\r\n"), std::string::npos);
  // The regex-mode condition is written with mode 1 and its pattern as the search string.
  EXPECT_NE(file("7.act").find("[SEP]1[SEP]^/app/.*$["), std::string::npos);

  ruletable loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  const rule& l = *loaded[0];
  EXPECT_EQ(l.id, 7);
  EXPECT_EQ(l.name, "intranet");
  EXPECT_EQ(l.port, 81);
  EXPECT_EQ(l.descr, "two\r\nlines");
  EXPECT_EQ(l.requestmod, r.requestmod);
  EXPECT_EQ(l.responsemod, r.responsemod);
  EXPECT_EQ(l.password, "pw");
  EXPECT_FALSE(l.enabled);
  EXPECT_FALSE(l.changelocation);
  EXPECT_EQ(l.conditionidCOUNT, 2);
  EXPECT_EQ(l.requestidCOUNT, 4);
  // Two mods, delete and replace, since the continuation line " /new/" is skipped as a mod.
  ASSERT_EQ(l.requestmods.size(), 2u);
  EXPECT_EQ(l.requestmods[1]->op, kModReplace);
  EXPECT_EQ(l.requestmods[1]->replacement, "/new/");
  ASSERT_EQ(l.responsemods.size(), 1u);
  // An add keeps its whole trimmed rest as the field, lowercased.
  EXPECT_EQ(l.responsemods[0]->field, "x-seen: yes");
  ASSERT_EQ(l.conditions.size(), 2u);
  EXPECT_EQ(l.conditions[0]->mode, kModeRegex);
  EXPECT_EQ(l.conditions[0]->regex.pattern(), "^/app/.*$");
  const act& lc = *l.conditions[1];
  EXPECT_EQ(lc.id, 1);
  EXPECT_EQ(lc.hfield, kFieldCustom);
  EXPECT_EQ(lc.searchstr, "*abc");
  // The plain form and the ends-with wildcard are read back from the file as stored.
  EXPECT_EQ(lc.plainstr, "abc");
  EXPECT_EQ(lc.wildcard, kWildEndsWith);
  EXPECT_EQ(lc.boolop, kBoolNot);
  EXPECT_TRUE(lc.casesens);
  EXPECT_EQ(lc.custhead, "X-Tenant");
  // A simple-mode condition gets no regex pattern on load.
  EXPECT_EQ(lc.regex.pattern(), "");
  EXPECT_EQ(loaded[1]->id, 2);
  EXPECT_FALSE(state_.damaged);

  // Saving what was loaded writes the same bytes.
  const auto before = folder_contents(folder());
  saverules(fs_, appdir(), loaded, state_);
  EXPECT_EQ(folder_contents(folder()), before);
}

TEST_F(RuleFilesTest, ConditionLineTable) {
  struct Case {
    const char* line;
    int32_t id, hfield;
    bool casesens;
    const char* custhead;
  } cases[] = {
      {"5[SEP]0[SEP]0[SEP]a[SEP]a[SEP]0[SEP]1[SEP]true[SEP]X-H[SEP]", 5, 0, true, "X-H"},
      {"5[SEP]0[SEP]0[SEP]a[SEP]a[SEP]0[SEP]1[SEP]true[SEP]X-H", 5, 0, true, "X-H"},  // no final [SEP]
      {"5[SEP]0[SEP]0[SEP]a[SEP]a[SEP]0[SEP]1[SEP]true[SEP]X-H[SEP]more[SEP]", 5, 0, true, "X-H"},
      {"5[SEP]0[SEP]0[SEP]a[SEP]a[SEP]0[SEP]1[SEP]True[SEP][SEP]", 5, 0, false, ""},
      {"x[SEP]?[SEP]0[SEP]a[SEP]a[SEP]0[SEP]1[SEP]false[SEP][SEP]", 0, kFieldHost, false, ""},
  };
  // Every case has 1 as its seventh field, which is why boolop is checked against 1 for all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ActList out;
    conditions_from_text(std::string(c.line) + "\r\n", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id, c.id);
    EXPECT_EQ(out[0]->hfield, c.hfield);
    EXPECT_EQ(out[0]->boolop, 1);
    EXPECT_EQ(out[0]->casesens, c.casesens);
    EXPECT_EQ(out[0]->custhead, c.custhead);
  }
  const std::string good = "0[SEP]2[SEP]0[SEP]a[SEP]a[SEP]0[SEP]0[SEP]false[SEP][SEP]\r\n";
  // The empty line has no pieces and the other line has eight, both short of nine.
  for (const char* bad : {"", "1[SEP]2[SEP]0[SEP]a[SEP]a[SEP]0[SEP]0[SEP]false"}) {
    SCOPED_TRACE(bad);
    ActList out;
    // The good line before the bad one is kept, and the line after it is never reached.
    EXPECT_THROW(conditions_from_text(good + bad + "\r\n" + good, out), ERuleFileError);
    EXPECT_EQ(out.size(), 1u);  // the lines before the bad one are kept
  }
}

TEST_F(RuleFilesTest, MissingFilesAndKeysTakeDefaults) {
  // Count 1 and id 9, with neither 9.txt nor 9.act present.
  put("list", std::string("\x01\0\0\0\x09\0\0\0", 8));
  ruletable loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->id, 9);
  EXPECT_TRUE(loaded[0]->enabled);
  EXPECT_TRUE(loaded[0]->changelocation);
  EXPECT_EQ(loaded[0]->port, 0);
  EXPECT_TRUE(loaded[0]->conditions.empty());

  // A rule file that has only some keys still gives defaults for the rest.
  put("9.txt", "name=only a name\r\n");
  EXPECT_TRUE(load()[0]->enabled);

  // A count of 0 gives no rules and is not counted as damage.
  put("list", std::string("\0\0\0\0", 4));
  EXPECT_TRUE(load().empty());
  EXPECT_FALSE(state_.damaged);
}

TEST_F(RuleFilesTest, DeletingRulesRewritesListAndRemovesFiles) {
  ruletable table = saved_three();
  // Removes the element at index 1, which is rule 2.
  remove_at(table, 1);
  saverules(fs_, appdir(), table, state_);
  // saverules does not delete the files of rules dropped from the table; removerulefiles does
  // that.
  removerulefiles(fs_, appdir(), 2, state_);
  EXPECT_EQ(file("list"), std::string("\x02\0\0\0\x01\0\0\0\x03\0\0\0", 12));
  EXPECT_FALSE(fs_.exists(folder() + "/2.txt"));
  EXPECT_FALSE(fs_.exists(folder() + "/2.act"));

  // Moving index 1 up gives the order 3, 1, and the reloaded table must keep it.
  move_up(table, 1);
  saverules(fs_, appdir(), table, state_);
  ruletable loaded = load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0]->id, 3);
  EXPECT_EQ(loaded[1]->id, 1);

  table.clear();
  // An empty table removes the list, so a load then finds nothing.
  saverules(fs_, appdir(), table, state_);
  EXPECT_FALSE(fs_.exists(folder() + "/list"));
  EXPECT_TRUE(load().empty());
}

TEST_F(RuleFilesTest, FailedSaveLeavesEveryPreviousFileIntact) {
  ruletable table = saved_three();
  const auto before = folder_contents(folder());
  table[0]->name = "changed";
  table.push_back(make_rule(4, "new"));
  // Four rules give eight .txt and .act writes, then the list as the ninth change, and each pass
  // fails one of them.
  for (int failing = 1; failing <= 9; ++failing) {  // eight rule files, then the list
    SCOPED_TRACE(failing);
    fs_.fail_change(failing);
    EXPECT_THROW(saverules(fs_, appdir(), table, state_), EInOutError);
    fs_.fail_change(0);
    // Each file holds its previous bytes or its complete new bytes, no temporary file is left,
    // and the list, written last, still names only the three complete old rules.
    const auto after = folder_contents(folder());
    for (const auto& [name, bytes] : after) {
      // Besides the old files, only files of the new rule 4 may appear.
      EXPECT_TRUE(before.count(name) || name.rfind("4.", 0) == 0) << name;
    }
    EXPECT_TRUE(after.at("1.txt") == before.at("1.txt") || after.at("1.txt") == rulerec_text(*table[0]));
    // The list is written last, so every failure leaves it naming the three old rules.
    EXPECT_EQ(after.at("list"), before.at("list"));
    EXPECT_EQ(load().size(), 3u);
    // Restores 1.txt, since an earlier pass may have written its new content, so each pass starts
    // from the old bytes.
    put("1.txt", before.at("1.txt"));
  }
  // With no fault set, the same table saves completely and all four rules load.
  saverules(fs_, appdir(), table, state_);
  EXPECT_EQ(load().size(), 4u);
}

TEST_F(RuleFilesTest, DiskErrorFailsTheSave) {
  ruletable table = saved_three();
  // Replacing the folder with a plain file makes every write under it fail on the real file
  // system.
  std::filesystem::remove_all(folder());
  real_file_system().write_file(folder(), "a file where the folder was");
  EXPECT_THROW(saverules(real_file_system(), appdir(), table, state_), EInOutError);
  EXPECT_THROW(saveconditions(real_file_system(), appdir(), *table[0], state_), EInOutError);
}

TEST_F(RuleFilesTest, UnstorableValuesAreRefusedBeforeAnyWrite) {
  ruletable table = saved_three();
  const auto before = folder_contents(folder());
  // Writes are counted, so unchanged counts prove that each refusal came before the copy or any
  // write.
  const int changes = fs_.changes();

  // A search string containing the separator, refused both by the whole-table save and by the
  // single-rule condition save.
  table[2]->conditions[0]->searchstr = "a[SEP]b";
  EXPECT_THROW(saverules(fs_, appdir(), table, state_), EUnstorableValue);
  EXPECT_THROW(saveconditions(fs_, appdir(), *table[2], state_), EUnstorableValue);
  table[2]->conditions[0]->searchstr = "ok";
  table[2]->conditions[0]->custhead = "X\r\n";
  EXPECT_THROW(saverules(fs_, appdir(), table, state_), EUnstorableValue);
  table[2]->conditions[0]->custhead = "";
  table[2]->name = "two\nlines";
  EXPECT_THROW(saverules(fs_, appdir(), table, state_), EUnstorableValue);
  table[2]->name = "ok";
  table[2]->descr = std::string("nul\0inside", 10);
  EXPECT_THROW(saverules(fs_, appdir(), table, state_), EUnstorableValue);

  EXPECT_EQ(fs_.changes(), changes);
  EXPECT_EQ(folder_contents(folder()), before);
}

TEST_F(RuleFilesTest, ShortListLoadsIdsPresentAndFirstSaveKeepsACopy) {
  saved_three();
  // Count 3, but only one whole id and two stray bytes follow, so id 1 loads and the list is
  // damaged.
  put("list", std::string("\x03\0\0\0\x01\0\0\0\x02\0", 10));  // count 3, one and a half ids
  ruletable loaded = load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->id, 1);
  EXPECT_TRUE(state_.damaged);

  const auto damaged = folder_contents(folder());
  // The first save copies the folder as the load found it, before rewriting anything.
  saverules(fs_, appdir(), loaded, state_);
  ASSERT_FALSE(state_.preserved_copy.empty());
  EXPECT_EQ(folder_contents(state_.preserved_copy), damaged);
  EXPECT_FALSE(state_.damaged);

  const std::string first_copy = state_.preserved_copy;
  saverules(fs_, appdir(), loaded, state_);  // only the first save copies
  EXPECT_EQ(state_.preserved_copy, first_copy);
}

TEST_F(RuleFilesTest, BadConditionLineStopsLoadAndSaveKeepsACopy) {
  saved_three();
  // A good line followed by an empty one. The empty line fails the load at rule 2, after rule 1
  // has loaded.
  put("2.act", "0[SEP]2[SEP]0[SEP]a[SEP]a[SEP]0[SEP]0[SEP]false[SEP][SEP]\r\n\r\n");
  const auto on_disk = folder_contents(folder());
  ruletable loaded;
  EXPECT_THROW(loadrules(fs_, appdir(), loaded, state_), ERuleFileError);
  ASSERT_EQ(loaded.size(), 1u);  // the rules before the bad one stay
  EXPECT_EQ(loaded[0]->id, 1);
  EXPECT_TRUE(state_.damaged);

  // An admin change now saves a table without rules 2 and 3; their files survive in the copy.
  loaded[0]->name = "edited";
  saverules(fs_, appdir(), loaded, state_);
  EXPECT_EQ(folder_contents(state_.preserved_copy), on_disk);
  // The list now names only rule 1, while rules 2 and 3 survive only in the copy.
  EXPECT_EQ(file("list"), std::string("\x01\0\0\0\x01\0\0\0", 8));

  // A copy that cannot be made stops the save before anything is written.
  state_.damaged = true;
  const auto now = folder_contents(folder());
  loaded[0]->name = "edited again";
  // The copy is the first change of this save, so making it fail stops the save before any write
  // and leaves the flag set.
  fs_.fail_change(1);
  EXPECT_THROW(saverules(fs_, appdir(), loaded, state_), EInOutError);
  EXPECT_EQ(folder_contents(folder()), now);
  EXPECT_TRUE(state_.damaged);
}

TEST(ListBytesTest, DamageTable) {
  struct Case {
    std::string bytes;
    std::vector<int32_t> ids;
    bool damaged;
  } cases[] = {
      {std::string("\x02\0\0\0\x03\0\0\0\x01\0\0\0", 12), {3, 1}, false},
      {std::string("\xff\xff\xff\xff", 4), {}, false},               // count -1
      {std::string("\x7f\xff\xff\xff\x05\0\0\0", 8), {}, false},     // 0xffffff7f is negative
      {std::string("\xff\xff\xff\x7f\x05\0\0\0", 8), {5}, true},     // huge count, one id
      {std::string("\x01\0\0\0\x05\0\0\0\x06\0\0\0", 12), {5}, true},  // extra bytes
      {std::string("\x01\0", 2), {}, true},
      {"", {}, false},
  };
  // The stray-byte cases show that a negative count wins over a size mismatch, while a huge
  // positive count reads the one id present and reports damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    std::string damage;
    EXPECT_EQ(list_ids_from_bytes(c.bytes, damage), c.ids);
    EXPECT_EQ(!damage.empty(), c.damaged) << damage;
  }
}

}  // namespace
