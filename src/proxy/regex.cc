#include "proxy/regex.h"

#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

// Bounds on one match: backtracking steps, nesting depth of the interpreter, and its heap in KiB.
// Far above what any sane header expression needs, far below what ties up a core for long.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kHeapLimitKiB = 16 * 1024;
constexpr int kMaxTemplateGroup = 15;  // $15 and above expand to nothing

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// The compiled pattern, or the reason it did not compile. Read-only after construction.
class Pcre2Program final : public CompiledRegex {
 public:
  explicit Pcre2Program(std::string_view pattern) : pattern_(pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (code_ == nullptr) {
      error_ = "Regular expression \"" + pattern_ + "\" does not compile at offset " +
               std::to_string(offset) + ": " + pcre2_message(code);
      return;
    }
    // Without JIT support the interpreter runs the pattern; both honour the limits.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pcre2Program() override { pcre2_code_free(code_); }
  Pcre2Program(const Pcre2Program&) = delete;
  Pcre2Program& operator=(const Pcre2Program&) = delete;

  // Throws the compile error when there is one.
  const pcre2_code* code() const {
    if (code_ == nullptr) throw ERegexError(error_);
    return code_;
  }
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  pcre2_code* code_ = nullptr;
  std::string error_;
};

std::unique_ptr<const CompiledRegex> compile(std::string_view pattern) {
  return std::make_unique<Pcre2Program>(pattern);
}

const Pcre2Program& program_of(const Regex& re) {
  return static_cast<const Pcre2Program&>(re.compiled(&compile));
}

// The limits, shared by every match; never changed after it is built.
pcre2_match_context* limits() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) throw ERegexError("Regular expression: out of memory");
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    return c;
  }();
  return context;
}

// Group pairs kept per match: the whole match and groups 1 to 14, all a template can name.
constexpr uint32_t kOvectorPairs = kMaxTemplateGroup + 1;

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Match state for one thread, reused across calls: selection runs for every request, and a match
// data block per call would cost more than many matches. Calls on one thread never nest.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create(kOvectorPairs, nullptr));
  if (!data) throw ERegexError("Regular expression: out of memory");
  return data.get();
}

// One search-and-read sequence over a compiled expression.
class Matcher {
 public:
  explicit Matcher(const Regex& re)
      : program_(program_of(re)), code_(program_.code()), data_(thread_match_data()) {}

  // Searches `subject` from `start`; true when found. Throws on limits and other failures.
  bool search(std::string_view subject, size_t start, uint32_t options) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               start, options, data_, limits());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0)
      throw ERegexError("Regular expression \"" + program_.pattern() + "\": " + pcre2_message(rc));
    // 0: more groups took part than are kept; all kept pairs are valid then.
    count_ = rc == 0 ? static_cast<int>(kOvectorPairs) : rc;
    return true;
  }

  // Group offsets of the last match, pairs of [begin, end); PCRE2_UNSET for unset groups.
  const size_t* groups() const { return pcre2_get_ovector_pointer(data_); }
  // Valid pairs in groups().
  int group_count() const { return count_; }

 private:
  const Pcre2Program& program_;
  const pcre2_code* code_;
  pcre2_match_data* data_;
  int count_ = 0;
};

void check_bounds(const size_t* g, const std::string& pattern) {
  // \K inside a lookaround can put the start after the end; such a match cannot be replaced.
  if (g[1] < g[0])
    throw ERegexError("Regular expression \"" + pattern + "\": match ends before it starts");
}

}  // namespace

bool regex_find(const Regex& re, std::string_view input) {
  Matcher m(re);
  return m.search(input, 0, 0);
}

std::optional<std::string> regex_first_match(const Regex& re, std::string_view input) {
  Matcher m(re);
  if (!m.search(input, 0, 0)) return std::nullopt;
  const size_t* g = m.groups();
  check_bounds(g, re.pattern());
  return std::string(input.substr(g[0], g[1] - g[0]));
}

std::string regex_replace_all(const Regex& re, std::string_view input,
                              std::string_view replacement, bool as_template) {
  Matcher m(re);
  std::string out;
  size_t copied = 0;  // input before this is in out already
  size_t start = 0;
  uint32_t options = 0;
  while (start <= input.size() && m.search(input, start, options)) {
    const size_t* g = m.groups();
    check_bounds(g, re.pattern());
    out.append(input, copied, g[0] - copied);
    if (as_template)
      out += expand_template(replacement, input, g, m.group_count());
    else
      out.append(replacement);
    copied = g[1];
    start = g[1];
    // After an empty match, look again from the same place for a match that is not empty there;
    // this also ends the loop at the end of the input.
    options = g[0] == g[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
  }
  out.append(input, copied, std::string_view::npos);
  return out;
}

std::string expand_template(std::string_view tmpl, std::string_view subject,
                            const size_t* groups, int group_count) {
  std::string out;
  auto append_group = [&](long n) {
    if (n < 0 || n >= kMaxTemplateGroup || n >= group_count) return;
    const size_t begin = groups[2 * n];
    const size_t end = groups[2 * n + 1];
    if (begin == PCRE2_UNSET || end == PCRE2_UNSET || end < begin) return;
    out.append(subject, begin, end - begin);
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Parses the digits at tmpl[i...]; returns the group number (capped) and moves i past them.
  auto read_number = [&](size_t& i) {
    long n = 0;
    while (i < tmpl.size() && is_digit(tmpl[i])) {
      if (n < kMaxTemplateGroup) n = n * 10 + (tmpl[i] - '0');
      ++i;
    }
    return n;
  };
  size_t i = 0;
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (c == '\\') {
      if (i + 1 < tmpl.size()) {
        out.push_back(tmpl[i + 1]);
        i += 2;
      } else {
        out.push_back(c);
        ++i;
      }
      continue;
    }
    if (c != '$' || i + 1 >= tmpl.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char next = tmpl[i + 1];
    if (next == '&') {
      append_group(0);
      i += 2;
    } else if (is_digit(next)) {
      size_t j = i + 1;
      append_group(read_number(j));
      i = j;
    } else if (next == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '&' && i + 3 < tmpl.size() &&
               tmpl[i + 3] == '}') {
      append_group(0);
      i += 4;
    } else if (next == '{' && i + 2 < tmpl.size() && is_digit(tmpl[i + 2])) {
      size_t j = i + 2;
      const long n = read_number(j);
      if (j < tmpl.size() && tmpl[j] == '}') {
        append_group(n);
        i = j + 1;
      } else {
        out.push_back('$');  // not a reference: "${12" stays as it is
        ++i;
      }
    } else {
      out.push_back('$');
      ++i;
    }
  }
  return out;
}
