/*
 * Holds the in-memory rule model's helpers: lookups by id, filling a condition's derived fields
 * from its search string, parsing modification texts into mod lists, a lazily compiled regex and a
 * reader-writer lock. Regex compiles on first use and caches the result until set gives it a new
 * pattern. The lock lets any number of readers in at once, but once a writer waits or writes, new
 * readers block.
 */
#include "store/rule_model.h"

#include <cassert>

#include "common/text.h"

namespace {

// The match ignores case, and -1 marks an unknown word, which parsemods skips.
int32_t keyword_op(std::string_view word) {
  const std::string w = lower_ascii(word);
  if (w == "add") return kModAdd;
  if (w == "delete") return kModDelete;
  if (w == "subs") return kModSubs;
  if (w == "replace") return kModReplace;
  if (w == "replacesubs") return kModReplaceSubs;
  return -1;
}

}  // namespace

// Clearing ready_ and compiled_ under the lock makes the next compiled() call compile the new
// pattern.
void Regex::set(std::string_view pattern) {
  pattern_.assign(pattern);
  MutexLock lock(mu_);
  ready_.store(nullptr, std::memory_order_release);
  compiled_.reset();
}

// A published pointer is used without locking. Otherwise the lock lets only one caller compile,
// and the release store publishes the result to later acquire loads.
const CompiledRegex& Regex::compiled(Compiler compile) const {
  if (const CompiledRegex* ready = ready_.load(std::memory_order_acquire)) return *ready;
  MutexLock lock(mu_);
  if (!compiled_) {
    compiled_ = compile(pattern_);
    ready_.store(compiled_.get(), std::memory_order_release);
  }
  return *compiled_;
}

rule* findrule(const ruletable& table, int32_t id) {
  for (const auto& r : table)
    if (r->id == id) return r.get();
  return nullptr;
}

act* findcondition(const rule& r, int32_t id) {
  for (const auto& c : r.conditions)
    if (c->id == id) return c.get();
  return nullptr;
}

int32_t derive_wildcard(std::string_view s, int32_t mode) {
  int32_t wildcard = kWildExact;
  // Only simple mode with a star has a wildcard. A leading star gives ends-with, a trailing star
  // starts-with, and both give contains. "*" alone counts as both, and a star only inside, as in
  // "a*b", stays exact.
  if (mode != kModeSimple || s.empty() || s.find('*') == std::string_view::npos) return wildcard;
  const bool first = s.front() == '*';
  const bool last = s.back() == '*';
  if (first) wildcard = kWildEndsWith;
  if (last) wildcard = kWildStartsWith;
  if (first && last) wildcard = kWildContains;
  return wildcard;
}

std::string strip_stars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '*') out.push_back(c);
  return out;
}

void setsearchstr(act& c, std::string_view s) {
  // c.mode must already be set. The text is trimmed first, so plainstr, the wildcard and the
  // pattern all derive from the trimmed search string.
  c.searchstr.assign(trim_controls(s));
  c.plainstr = strip_stars(c.searchstr);
  c.wildcard = derive_wildcard(c.searchstr, c.mode);
  if (c.mode == kModeRegex) c.regex.set(c.searchstr);
}

void parsemods(std::string_view text, ModList& list) {
  list.clear();
  std::vector<std::string_view> lines;
  // Splits on CR LF only. A trailing CR LF leaves an empty last line, which the check below skips.
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t end = text.find("\r\n", start);
      if (end == std::string_view::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t blank = line.find(' ');
    // A line without a space, or one that starts with a space, is not a mod. This is how a
    // replacement continuation line is passed over.
    if (blank == std::string_view::npos || blank == 0) continue;
    const int32_t op = keyword_op(line.substr(0, blank));
    if (op < 0) continue;
    const std::string_view rest = line.substr(blank + 1);
    const size_t q = rest.find(' ');
    auto m = std::make_unique<mod>();
    m->op = op;
    // An add, or a rest with no second word, takes the whole trimmed rest as its field; otherwise
    // the field is the first word. For example, "replace uri ^/old/" gives field "uri" and pattern
    // "^/old/".
    if (op == kModAdd || q == std::string_view::npos)
      m->field = lower_ascii(trim_controls(rest));
    else
      m->field = lower_ascii(rest.substr(0, q));
    if (op == kModSubs || op == kModReplace || op == kModReplaceSubs)
      m->regex.set(q == std::string_view::npos ? rest : rest.substr(q + 1));
    // The next line becomes the replacement when it starts with a space and holds more than that
    // space, as " /new/" gives "/new/". It is not consumed here.
    if ((op == kModReplace || op == kModReplaceSubs) && i + 1 < lines.size() &&
        lines[i + 1].size() > 1 && lines[i + 1].front() == ' ')
      m->replacement.assign(lines[i + 1].substr(1));
    list.push_back(std::move(m));
  }
}

void tcriticalsectionRW::beginread() {
  MutexLock lock(mu_);
  // Readers wait while writers_ is nonzero. writers_ counts waiting writers as well as the active
  // one, so a waiting writer keeps new readers out.
  ++readers_waiting_;
  while (writers_ != 0) changed_.wait(mu_);
  --readers_waiting_;
  ++readers_;
}

void tcriticalsectionRW::endread() {
  MutexLock lock(mu_);
  assert(readers_ > 0);
  if (--readers_ == 0) changed_.notify_all();
}

void tcriticalsectionRW::beginwrite() {
  MutexLock lock(mu_);
  // writers_ goes up before the wait, so readers arriving from now on queue behind this writer.
  ++writers_;
  while (readers_ != 0 || writing_) changed_.wait(mu_);
  writing_ = true;
}

void tcriticalsectionRW::endwrite() {
  MutexLock lock(mu_);
  assert(writing_);
  writing_ = false;
  --writers_;
  // Wakes blocked readers and writers alike; each rechecks its own condition in its wait loop.
  changed_.notify_all();
}

int tcriticalsectionRW::readers() const {
  MutexLock lock(mu_);
  return readers_;
}

int tcriticalsectionRW::readers_waiting() const {
  MutexLock lock(mu_);
  return readers_waiting_;
}

int tcriticalsectionRW::writers() const {
  MutexLock lock(mu_);
  return writers_;
}
