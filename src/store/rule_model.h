#pragma once

// The in-memory rule table: rules with their stored fields, activation conditions (act) and header
// modifications (mod), the parser of modification texts, and tcriticalsectionRW, the
// writer-preferring read/write lock that guards the whole table.
//
// Thread safety: nothing here locks by itself except tcriticalsectionRW. The one table of the
// process is read only while `rulelock` is held for reading and changed only while it is held for
// writing (see tcriticalsectionRW). A Regex may be matched by many readers at once.
//
// Ownership: a ruletable owns its rules; a rule owns its conditions and modifications; each act
// and mod owns its Regex. Removing an element or re-parsing a list releases what it owned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

// ---------------------------------------------------------------------------------------------
// Regular expressions as the model holds them.

// The compiled form of an expression. The matcher (proxy/regex.h) derives from it; the model only
// owns and releases it. Immutable once built, so any number of threads may read it at once.
class CompiledRegex {
 public:
  virtual ~CompiledRegex() = default;
};

// A regular expression set from text. Setting never fails and never compiles: the matcher
// compiles the text at its first use, exactly once even when many threads use it at once, and
// every thread then shares that compiled form read-only. A pattern that does not compile is
// reported by the matcher at each use, not here.
//
// set() and the destructor must not run while another thread uses the object; the write hold of
// the rule lock guarantees that for the rule table.
class Regex {
 public:
  // Builds the compiled form of `pattern`. Must not throw for a bad pattern: it returns a form that
  // records the failure, which the matcher reports when it is used.
  using Compiler = std::unique_ptr<const CompiledRegex> (*)(std::string_view pattern);

  Regex() = default;
  explicit Regex(std::string_view pattern) : pattern_(pattern) {}
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Stores `pattern` and drops any compiled form.
  void set(std::string_view pattern);
  const std::string& pattern() const { return pattern_; }

  // The compiled form, built with `compile` on the first call. Safe to call from many threads.
  // If `compile` throws, nothing is kept and the next call tries again.
  const CompiledRegex& compiled(Compiler compile) const EXCLUDES(mu_);

 private:
  std::string pattern_;
  mutable Mutex mu_;
  mutable std::unique_ptr<const CompiledRegex> compiled_ GUARDED_BY(mu_);
  // Mirrors compiled_ once it is built, so that readers after the first take no lock.
  mutable std::atomic<const CompiledRegex*> ready_{nullptr};
};

// ---------------------------------------------------------------------------------------------
// Records.

// Codes of act::hfield: which datum of the request a condition examines. A code outside 1 to 13
// behaves as kFieldCustom.
enum : int32_t {
  kFieldCustom = 0,
  kFieldUri = 1,
  kFieldHost = 2,
  kFieldAccept = 3,
  kFieldAcceptCharset = 4,
  kFieldAcceptEncoding = 5,
  kFieldAcceptLanguage = 6,
  kFieldFrom = 7,
  kFieldReferer = 8,
  kFieldUserAgent = 9,
  kFieldVia = 10,
  kFieldCookie = 11,
  kFieldQueryString = 12,
  kFieldClientIp = 13,
};

// act::mode
enum : int32_t { kModeSimple = 0, kModeRegex = 1 };
// act::wildcard: where '*' stood in a Simple search string.
enum : int32_t { kWildExact = 0, kWildContains = 1, kWildStartsWith = 2, kWildEndsWith = 3 };
// act::boolop; any other value behaves as kBoolOr.
enum : int32_t { kBoolOr = 0, kBoolAnd = 1, kBoolNot = 2 };
// mod::op
enum : int32_t { kModAdd = 0, kModDelete = 1, kModSubs = 2, kModReplace = 3, kModReplaceSubs = 4 };

// The stored fields of a rule, in the order of the rule file.
struct rulerec {
  std::string name;
  std::string address;           // backend base address, e.g. "http://10.0.0.5"
  int32_t port = 80;             // backend TCP port
  std::string descr;             // may hold several lines separated by CR LF
  int32_t conditionidCOUNT = 0;  // id that the next new condition of the rule receives
  int32_t requestidCOUNT = 0;    // stored and loaded, never changed
  int32_t responseidCOUNT = 0;   // stored and loaded, never changed
  std::string requestmod;        // request modification lines (see parsemods)
  std::string responsemod;       // response modification lines
  std::string password;          // empty: no password gate
  bool enabled = true;
  bool changelocation = true;    // rewrite the backend's Location field
};

// One activation condition of a rule.
struct act {
  int32_t id = 0;                // unique within its rule
  int32_t hfield = kFieldHost;
  int32_t mode = kModeSimple;
  std::string searchstr;         // as entered, trimmed, with its '*'
  std::string plainstr;          // searchstr without '*'; what Simple mode compares
  int32_t wildcard = kWildExact;
  int32_t boolop = kBoolOr;
  bool casesens = false;         // Simple mode only
  std::string custhead;          // header name examined for kFieldCustom
  Regex regex;                   // set from searchstr when mode is kModeRegex
};

// One header modification, built by parsemods.
struct mod {
  int32_t op = kModAdd;
  std::string field;             // lower-cased; for add the whole line to add
  std::string replacement;       // replace and replacesubs only
  Regex regex;                   // subs, replace and replacesubs
};

using ActList = std::vector<std::unique_ptr<act>>;
using ModList = std::vector<std::unique_ptr<mod>>;

// A rule: its id, its stored fields (the rulerec base, so `r.port` and `rulerec& rec = r` both
// work), its conditions in evaluation order and its parsed modification lists.
struct rule : rulerec {
  int32_t id = 0;
  ActList conditions;            // empty: the rule applies to every request
  ModList requestmods;           // parsed from requestmod
  ModList responsemods;          // parsed from responsemod
};

// The rule table in evaluation order; index 0 is tried first.
using ruletable = std::vector<std::unique_ptr<rule>>;

// ---------------------------------------------------------------------------------------------
// Look-ups and moves. A result pointer borrows from the table and stays valid while the caller
// holds the rule lock (and, for a writer, until it removes that element).

// First rule with `id`, or nullptr.
rule* findrule(const ruletable& table, int32_t id);
// First condition of `r` with `id`, or nullptr.
act* findcondition(const rule& r, int32_t id);

// Position of `element` in `list`, or -1 when it is not there (also for nullptr).
template <class T>
int index_of(const std::vector<std::unique_ptr<T>>& list, const T* element) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == element) return static_cast<int>(i);
  return -1;
}

// Moves the element at `index` one place towards the front. Allowed only when
// 0 < index < size; otherwise nothing changes and the result is false.
template <class T>
bool move_up(std::vector<std::unique_ptr<T>>& list, int index) {
  if (index <= 0 || static_cast<size_t>(index) >= list.size()) return false;
  std::swap(list[index - 1], list[index]);
  return true;
}

// Moves the element at `index` one place towards the end. Allowed only when
// 0 <= index < size-1; otherwise nothing changes and the result is false.
template <class T>
bool move_down(std::vector<std::unique_ptr<T>>& list, int index) {
  if (index < 0 || static_cast<size_t>(index) + 1 >= list.size()) return false;
  std::swap(list[index], list[index + 1]);
  return true;
}

// Removes and releases the element at `index` when 0 <= index < size; false otherwise.
template <class T>
bool remove_at(std::vector<std::unique_ptr<T>>& list, int index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
  list.erase(list.begin() + index);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Search strings and modification texts.

// The wildcard code of a trimmed search string: kWildExact unless `mode` is kModeSimple and `s`
// holds a '*'; then by where stars stand: first only -> ends with, last only -> starts with, both
// -> contains, neither -> exact. A lone "*" gives contains.
int32_t derive_wildcard(std::string_view s, int32_t mode);
// `s` with every '*' removed (whatever the mode).
std::string strip_stars(std::string_view s);

// Stores `s` trimmed (bytes <= ' ' at both ends) as c.searchstr, derives plainstr and wildcard for
// c.mode (set mode first), and sets c.regex from searchstr when mode is kModeRegex.
void setsearchstr(act& c, std::string_view s);

// Rebuilds `list` from a modification text, releasing the old mods first. Lines are separated by
// CR LF; each is "<keyword> <rest>" with keyword add, delete, subs, replace or replacesubs (any
// letter case). For add the field is the whole trimmed rest; otherwise the field is the rest up to
// its first blank and the pattern is what follows that blank (the whole rest when it has none).
// replace and replacesubs take their replacement from the next line when that line starts with a
// blank and is longer than one byte (the line minus that blank). Lines without a blank, starting
// with a blank or with an unknown keyword give no mod. Never fails.
void parsemods(std::string_view text, ModList& list);

// ---------------------------------------------------------------------------------------------
// The rule lock.

// A writer-preferring read/write lock. Many readers may hold it at once; a writer holds it alone.
// A writer that asks waits until the readers inside have left, and readers that arrive while a
// writer waits or works wait until it is through; a second writer waits for the first.
//
// How the process uses its one instance, `rulelock` (AppState): a proxy worker takes it for
// reading before it selects a rule and keeps it until the answer has been written to the browser,
// so the backend exchange runs under the read hold and no rule, condition or mod in use can change
// or disappear. An admin worker takes it for writing while it builds a page (every admin path) and
// lets go before writing to the socket. Admin requests are thus served one at a time, and an admin
// change waits for the proxied requests in flight. A thread never asks for one mode while it holds
// the other, and never takes the same mode twice.
class CAPABILITY("mutex") tcriticalsectionRW {
 public:
  tcriticalsectionRW() = default;
  tcriticalsectionRW(const tcriticalsectionRW&) = delete;
  tcriticalsectionRW& operator=(const tcriticalsectionRW&) = delete;

  void beginread() ACQUIRE_SHARED() EXCLUDES(mu_);
  void endread() RELEASE_SHARED() EXCLUDES(mu_);
  void beginwrite() ACQUIRE() EXCLUDES(mu_);
  void endwrite() RELEASE() EXCLUDES(mu_);

  // Readers inside now; readers waiting to enter; writers waiting or inside. For status display
  // and tests.
  int readers() const EXCLUDES(mu_);
  int readers_waiting() const EXCLUDES(mu_);
  int writers() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar changed_;
  int readers_ GUARDED_BY(mu_) = 0;
  int readers_waiting_ GUARDED_BY(mu_) = 0;
  int writers_ GUARDED_BY(mu_) = 0;  // waiting or inside
  bool writing_ GUARDED_BY(mu_) = false;
};

// Holds `lock` for reading for the life of the object.
class SCOPED_CAPABILITY ReadHold {
 public:
  explicit ReadHold(tcriticalsectionRW& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.beginread(); }
  ~ReadHold() RELEASE() { lock_.endread(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

 private:
  tcriticalsectionRW& lock_;
};

// Holds `lock` for writing for the life of the object.
class SCOPED_CAPABILITY WriteHold {
 public:
  explicit WriteHold(tcriticalsectionRW& lock) ACQUIRE(lock) : lock_(lock) { lock_.beginwrite(); }
  ~WriteHold() RELEASE() { lock_.endwrite(); }
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

 private:
  tcriticalsectionRW& lock_;
};
