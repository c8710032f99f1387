/*
 * Tests the rule model's helpers and its two concurrency pieces. Small tables built by
 * table_of_ids and read back with ids_of check look-ups, moves and removals against the bounds the
 * header sets. Table-driven cases trace setsearchstr and parsemods from typed text to the stored
 * fields. The Regex tests pass a compiler that counts its builds, so lazy compilation can be shown
 * to happen once across racing threads and again after set(). The lock tests order threads with
 * atomics and the eventually() poll instead of sleeps, reading the lock's counters to tell when a
 * thread is really blocked.
 */
#include "store/rule_model.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::steady_clock;

// Waits until `done` holds or five seconds pass; returns whether it held.
bool eventually(const std::function<bool()>& done) {
  // A steady clock, so a change of the wall clock neither cuts the wait short nor stretches it.
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    // The deadline is checked only after a failed poll, so a condition that holds is reported as
    // true even when the check comes late.
    if (steady_clock::now() > deadline) return false;
    // Yielding instead of sleeping keeps the poll tight while letting the awaited thread run.
    std::this_thread::yield();
  }
  return true;
}

// Only ids are set; every other field keeps its default, which is all the look-up and move tests
// examine.
ruletable table_of_ids(std::initializer_list<int32_t> ids) {
  ruletable t;
  for (int32_t id : ids) {
    t.push_back(std::make_unique<rule>());
    t.back()->id = id;
  }
  return t;
}

// Flattens a table into its ids in order, so a whole arrangement is compared with one EXPECT_EQ.
std::vector<int32_t> ids_of(const ruletable& t) {
  std::vector<int32_t> out;
  for (const auto& r : t) out.push_back(r->id);
  return out;
}

TEST(RuleTableTest, FindRuleAndCondition) {
  ruletable empty;
  EXPECT_EQ(findrule(empty, 1), nullptr);

  ruletable t = table_of_ids({4, 7, 9});
  ASSERT_NE(findrule(t, 7), nullptr);
  // Index 1 because id 7 is the second of {4, 7, 9}.
  EXPECT_EQ(index_of(t, findrule(t, 7)), 1);
  ASSERT_TRUE(remove_at(t, 1));
  EXPECT_EQ(findrule(t, 7), nullptr);
  // findrule's nullptr goes straight into index_of, which answers -1 for it.
  EXPECT_EQ(index_of(t, findrule(t, 7)), -1);

  // After the removal t[0] is still the rule with id 4.
  rule& r = *t[0];
  // Ids 0 and 3 leave a gap, so the search for 1 below finds nothing although 1 lies between
  // existing ids.
  for (int32_t id : {0, 3}) {
    r.conditions.push_back(std::make_unique<act>());
    r.conditions.back()->id = id;
  }
  // Pointer equality shows findcondition returns the stored element itself.
  EXPECT_EQ(findcondition(r, 3), r.conditions[1].get());
  EXPECT_EQ(findcondition(r, 1), nullptr);
}

TEST(RuleTableTest, MovesKeepTheirBounds) {
  struct Case {
    const char* what;
    std::function<bool(ruletable&)> op;
    bool allowed;
    std::vector<int32_t> after;
  };
  // Each case starts from a fresh {1, 2, 3} table, so cases cannot affect each other; a refused
  // case must leave that order untouched. "last up" is allowed because 0 < 2 < 3, giving {1, 3,
  // 2}.
  const std::vector<Case> cases = {
      {"first up", [](ruletable& t) { return move_up(t, 0); }, false, {1, 2, 3}},
      {"last down", [](ruletable& t) { return move_down(t, 2); }, false, {1, 2, 3}},
      {"middle up", [](ruletable& t) { return move_up(t, 1); }, true, {2, 1, 3}},
      {"last up", [](ruletable& t) { return move_up(t, 2); }, true, {1, 3, 2}},
      {"first down", [](ruletable& t) { return move_down(t, 0); }, true, {2, 1, 3}},
      {"up past end", [](ruletable& t) { return move_up(t, 3); }, false, {1, 2, 3}},
      {"down negative", [](ruletable& t) { return move_down(t, -1); }, false, {1, 2, 3}},
      {"remove last", [](ruletable& t) { return remove_at(t, 2); }, true, {1, 2}},
      {"remove out of range", [](ruletable& t) { return remove_at(t, 3); }, false, {1, 2, 3}},
      {"remove negative", [](ruletable& t) { return remove_at(t, -1); }, false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    ruletable t = table_of_ids({1, 2, 3});
    EXPECT_EQ(c.op(t), c.allowed) << c.what;
    EXPECT_EQ(ids_of(t), c.after) << c.what;
  }

  ruletable one = table_of_ids({5});
  // With one element index 0 is both first and last: move_up needs index > 0 and move_down needs
  // index + 1 < 1, so both refuse.
  EXPECT_FALSE(move_up(one, 0));
  EXPECT_FALSE(move_down(one, 0));
}

TEST(SearchStringTest, DerivesPlainstrAndWildcard) {
  struct Case {
    const char* typed;
    int32_t mode;
    const char* searchstr;
    const char* plainstr;
    int32_t wildcard;
  };
  // "a*c" has its star in the middle only, so it stays exact while plainstr still loses the star;
  // in Regex mode the wildcard is always exact, yet plainstr is stripped all the same ("^/a.*"
  // gives "^/a.").
  const Case cases[] = {
      {"*abc", kModeSimple, "*abc", "abc", kWildEndsWith},
      {"abc*", kModeSimple, "abc*", "abc", kWildStartsWith},
      {"*abc*", kModeSimple, "*abc*", "abc", kWildContains},
      {"a*c", kModeSimple, "a*c", "ac", kWildExact},
      {"*", kModeSimple, "*", "", kWildContains},
      {"**", kModeSimple, "**", "", kWildContains},
      {"", kModeSimple, "", "", kWildExact},
      {"  *admin \t", kModeSimple, "*admin", "admin", kWildEndsWith},
      {"abc", kModeSimple, "abc", "abc", kWildExact},
      {"^/a.*", kModeRegex, "^/a.*", "^/a.", kWildExact},
      {"*x*", kModeRegex, "*x*", "x", kWildExact},
  };
  for (const Case& c : cases) {
    act a;
    // The mode is set first because setsearchstr derives wildcard and regex from it.
    a.mode = c.mode;
    setsearchstr(a, c.typed);
    EXPECT_EQ(a.searchstr, c.searchstr) << c.typed;
    EXPECT_EQ(a.plainstr, c.plainstr) << c.typed;
    EXPECT_EQ(a.wildcard, c.wildcard) << c.typed;
    // Only Regex mode sets the pattern; in Simple mode the Regex keeps its default empty text.
    EXPECT_EQ(a.regex.pattern(), c.mode == kModeRegex ? c.searchstr : "") << c.typed;
  }
}

// A mod flattened to plain values, with the pattern taken from its Regex, so whole parse results
// compare with ==.
struct ModExpect {
  int32_t op;
  std::string field;
  std::string pattern;
  std::string replacement;
};

std::vector<ModExpect> parsed(std::string_view text) {
  ModList list;
  parsemods(text, list);
  std::vector<ModExpect> out;
  // delete and add leave the Regex unset, so their pattern reads as empty.
  for (const auto& m : list) out.push_back({m->op, m->field, m->regex.pattern(), m->replacement});
  return out;
}

bool operator==(const ModExpect& a, const ModExpect& b) {
  return a.op == b.op && a.field == b.field && a.pattern == b.pattern &&
         a.replacement == b.replacement;
}

// gtest finds this PrintTo by argument-dependent lookup and uses it to show a mismatching mod
// readably.
void PrintTo(const ModExpect& m, std::ostream* os) {
  *os << "{" << m.op << ", '" << m.field << "', '" << m.pattern << "', '" << m.replacement << "'}";
}

TEST(ParseModsTest, Lines) {
  struct Case {
    const char* text;
    std::vector<ModExpect> mods;
  };
  // "subs host" has no blank after the field, so the whole rest doubles as the pattern; a replace
  // without a continuation line gets an empty replacement; the trailing CR LF of the last case
  // yields an empty line and no mod.
  const std::vector<Case> cases = {
      {"", {}},
      {"delete Via", {{kModDelete, "via", "", ""}}},
      {"subs host old", {{kModSubs, "host", "old", ""}}},
      {"subs host", {{kModSubs, "host", "host", ""}}},
      {"replace uri ^/old/\r\n /new/", {{kModReplace, "uri", "^/old/", "/new/"}}},
      {"add X-Seen: Yes", {{kModAdd, "x-seen: yes", "", ""}}},
      {"ADD X-Test: 1", {{kModAdd, "x-test: 1", "", ""}}},
      {"add   x-pad: 1 \t", {{kModAdd, "x-pad: 1", "", ""}}},
      {"delete", {}},
      {" delete via", {}},
      {"remove via\r\nfrobnicate x y", {}},
      {"replace host a", {{kModReplace, "host", "a", ""}}},
      // The pattern keeps trailing blanks and everything after the field's blank.
      {"replacesubs Cookie (a) (b) \r\n $2$1",
       {{kModReplaceSubs, "cookie", "(a) (b) ", "$2$1"}}},
      // A continuation of a single blank is no replacement; a blank line between is not one either.
      {"replace host a\r\n ", {{kModReplace, "host", "a", ""}}},
      {"replace host a\r\n\r\n b", {{kModReplace, "host", "a", ""}}},
      // delete ignores a following blank line; the next mod still parses.
      {"delete x-a\r\n keep\r\nadd x-b: [clientip]\r\n",
       {{kModDelete, "x-a", "", ""}, {kModAdd, "x-b: [clientip]", "", ""}}},
      {"Subs X-Id \\d+", {{kModSubs, "x-id", "\\d+", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.mods) << "text: " << c.text;
}

TEST(ParseModsTest, ReparsingReplacesTheList) {
  ModList list;
  parsemods("delete a\r\ndelete b", list);
  ASSERT_EQ(list.size(), 2u);
  // One mod, not three: the old list is released before the new text is parsed.
  parsemods("delete c", list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->field, "c");
  // Empty text leaves an empty list rather than keeping the previous mods.
  parsemods("", list);
  EXPECT_TRUE(list.empty());
}

// A compiled form that counts how often it was built.
std::atomic<int> builds{0};
// The form carries nothing; only its address and the build count matter.
class CountedForm : public CompiledRegex {};
std::unique_ptr<const CompiledRegex> counting_compiler(std::string_view) {
  // The count is a global because Compiler is a plain function pointer and cannot capture state.
  builds.fetch_add(1);
  return std::make_unique<CountedForm>();
}

TEST(RegexTest, CompiledOnceWhenManyThreadsUseItFirst) {
  builds = 0;
  Regex re("a+b");
  // Threads spin on go so their first calls to compiled() overlap as closely as possible.
  std::atomic<bool> go{false};
  // Sized before the threads start; each thread writes only its own slot, so no lock is needed.
  std::vector<const CompiledRegex*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &re.compiled(&counting_compiler);
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  // Every thread got the same compiled object, not merely the same count.
  for (const CompiledRegex* p : seen) EXPECT_EQ(p, seen[0]);

  // set() drops the compiled form, so the next compiled() builds again and the count reaches 2.
  re.set("c");
  re.compiled(&counting_compiler);
  EXPECT_EQ(builds.load(), 2);
  EXPECT_EQ(re.pattern(), "c");
}

TEST(RegexTest, FailedBuildIsRetried) {
  Regex re("x");
  // A lambda without captures converts to the Compiler function pointer.
  auto failing = [](std::string_view) -> std::unique_ptr<const CompiledRegex> {
    throw std::bad_alloc();
  };
  EXPECT_THROW(re.compiled(failing), std::bad_alloc);
  // Reset after the throwing call; a count of 1 next shows nothing was kept from the failed build.
  builds = 0;
  re.compiled(&counting_compiler);
  EXPECT_EQ(builds.load(), 1);
}

TEST(RuleLockTest, ReadersShareTheLock) {
  tcriticalsectionRW lock;
  ReadHold a(lock);
  // The second reader runs on another thread because a thread never takes the same mode twice.
  std::thread other([&] { ReadHold b(lock); });
  other.join();  // would hang if a second reader had to wait
  // Back to 1 once the other thread's hold has ended.
  EXPECT_EQ(lock.readers(), 1);
}

// A writer waits for the reader inside; a reader arriving meanwhile waits for the writer, and
// gets in only when the writer is through. Failures are EXPECTs so the threads are still joined.
TEST(RuleLockTest, WriterWaitsForReadersAndLaterReadersWaitForWriter) {
  tcriticalsectionRW lock;
  std::mutex order_mu;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> l(order_mu);
    order.push_back(what);
  };
  std::atomic<bool> writer_in{false}, release_writer{false};

  // The main thread enters as reader before the writer starts, so the writer must wait for it.
  lock.beginread();
  std::thread writer([&] {
    WriteHold hold(lock);
    note("writer in");
    writer_in = true;
    while (!release_writer.load()) std::this_thread::yield();
    note("writer out");
  });
  // writers() counts waiting writers too, so 1 means the writer is blocked before the late reader
  // starts.
  EXPECT_TRUE(eventually([&] { return lock.writers() == 1; }));
  std::thread late_reader([&] {
    ReadHold hold(lock);
    note("late reader in");
  });
  // The late reader waits although only a reader is inside: the waiting writer has priority.
  EXPECT_TRUE(eventually([&] { return lock.readers_waiting() == 1; }));
  EXPECT_FALSE(writer_in.load());
  EXPECT_EQ(lock.readers(), 1);

  // Noted before endread so this entry precedes "writer in" in the recorded order.
  note("first reader out");
  lock.endread();
  EXPECT_TRUE(eventually([&] { return writer_in.load(); }));
  EXPECT_EQ(lock.readers(), 0);
  // The late reader is still held back while the writer is inside.
  EXPECT_EQ(lock.readers_waiting(), 1);
  // The writer leaves, and only then does the late reader get in.
  release_writer = true;
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first reader out", "writer in", "writer out",
                                             "late reader in"}));
  EXPECT_EQ(lock.readers(), 0);
  EXPECT_EQ(lock.writers(), 0);
}

TEST(RuleLockTest, WritersExcludeEachOther) {
  tcriticalsectionRW lock;
  int inside = 0;  // guarded by the lock itself; the sanitizers see a race if it is not
  int most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        WriteHold hold(lock);
        // most records the peak; two writers inside together would push it to 2.
        most = std::max(most, ++inside);
        --inside;
      }
    });
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        ReadHold hold(lock);
        // Writers restore inside before releasing, so a reader sees 1 only if it overlaps a
        // writer.
        EXPECT_EQ(inside, 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
