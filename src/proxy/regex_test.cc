/*
 * Exercises the PCRE2-backed matcher through its public functions. It covers matching semantics
 * over a table of patterns, compile failures that recur at every use, the match limit on runaway
 * backtracking, and replace-all with literal and template replacements, including empty matches.
 * It also checks template parsing against a hand-built group array and one Regex shared by many
 * threads.
 */
#include "proxy/regex.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RegexFindTest, Semantics) {
  struct Case {
    const char* pattern;
    const char* input;
    bool found;
  };
  // "a\r\nc" fails because "." takes a single byte and CR LF is two. "\\d{3}" fails on "ab12c"
  // because only two digits stand together.
  const Case cases[] = {
      {"abc", "xxabcxx", true},       // anywhere, not anchored
      {"abc", "ABC", false},          // case-sensitive
      {"a.c", "a\nc", true},          // dot matches line breaks
      {"a.c", "a\r\nc", false},       // one byte only
      {"^b", "a\nb", false},          // ^ only at the very start
      {"a$", "a\nb", false},          // $ only at the very end
      {"b$", "b\n", false},           // not before a final newline either
      {"^b$", "b", true},
      {"^$", "", true},
      {"", "anything", true},
      {"a(b+)c", "abbbc", true},
      {"\\d{3}", "ab12c", false},
      {"caf\xe9", "un caf\xe9 noir", true},  // bytes, not UTF-8
  };
  for (const Case& c : cases) {
    Regex re(c.pattern);
    EXPECT_EQ(regex_find(re, c.input), c.found) << c.pattern << " on " << c.input;
  }
}

// Setting a bad pattern does not throw; the compile happens at the first use and its failure is
// kept. Both attempts therefore report the same error: the quoted pattern, offset 4 (the end of
// "ab(c", where the parenthesis is still open) and PCRE2's reason.
TEST(RegexFindTest, BadPatternFailsAtEachUseWithReasonAndOffset) {
  Regex re;
  re.set("ab(c");  // setting never fails
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      regex_find(re, "abc");
      FAIL() << "no error";
    } catch (const ERegexError& e) {
      EXPECT_STREQ(e.type_name(), "ERegexError");
      const std::string message = e.what();
      EXPECT_NE(message.find("\"ab(c\""), std::string::npos) << message;
      EXPECT_NE(message.find("offset 4"), std::string::npos) << message;
      EXPECT_NE(message.find("missing closing parenthesis"), std::string::npos) << message;
    }
  }
  // Each entry point goes through the same compiled program, so each one raises the stored compile
  // error.
  EXPECT_THROW(regex_replace_all(re, "abc", "x", false), ERegexError);
  EXPECT_THROW(regex_first_match(re, "abc"), ERegexError);
  // Setting a compilable pattern replaces the failed one, and the next use compiles and matches
  // normally.
  re.set("ab(c)");
  EXPECT_TRUE(regex_find(re, "abc"));
}

// The nested quantifier against 64 "a" and a final "b" backtracks without end; the match limit
// turns this into ERegexError whose PCRE2 message mentions a limit. The same Regex then still
// matches short input, so a limit failure leaves the compiled program usable.
TEST(RegexFindTest, PathologicalPatternEndsInError) {
  Regex re("(a+)+$");
  const std::string hostile = std::string(64, 'a') + "b";
  try {
    regex_find(re, hostile);
    FAIL() << "no error";
  } catch (const ERegexError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(regex_find(re, "aaaa"));
}

TEST(RegexReplaceTest, ReplaceAll) {
  struct Case {
    const char* pattern;
    const char* input;
    const char* replacement;
    bool as_template;
    const char* expected;
  };
  // Trace of "a|" over "baac": an empty match at 0 gives "-". The NOTEMPTY retry skips 0 and
  // matches "a" at 1. Then "a" matches at 2, an empty match falls at 3, and after the retry an
  // empty match falls at the end: "-b---c-". "(?<=a)" matches empty only after each "a", never at
  // 0.
  const Case cases[] = {
      {"o", "foo boo", "0", false, "f00 b00"},
      {"zz", "foo", "x", false, "foo"},                     // no match: unchanged
      {"^/old", "/old/page?x=1", "/new", false, "/new/page?x=1"},
      {"(a)(b)", "abab", "$2$1", false, "$2$1$2$1"},         // literal keeps "$"
      {"(a)(b)", "xabyab", "$2$1", true, "xbayba"},
      {"aa", "aaaaa", "b", false, "bba"},                   // non-overlapping, left to right
      {"x*", "abxd", "-", false, "-a-b--d-"},               // empty matches
      {"x*", "", "-", false, "-"},
      {"\\b", "ab cd", "|", false, "|ab| |cd|"},
      {"$", "ab", "!", false, "ab!"},
      {"a|", "baac", "-", false, "-b---c-"},
      {"(?<=a)", "aaa", "-", false, "a-a-a-"},
      {"sid=([^;]*)", "a=1; sid=42; b=2", "SID[$1]", true, "a=1; SID[42]; b=2"},
  };
  for (const Case& c : cases) {
    Regex re(c.pattern);
    EXPECT_EQ(regex_replace_all(re, c.input, c.replacement, c.as_template), c.expected)
        << c.pattern << " on " << c.input;
  }
}

// \K moves the reported start past the first token and its space, so only "(X11)" is returned, not
// the whole match.
TEST(RegexReplaceTest, FirstMatch) {
  Regex re("sid=[^;]*");
  EXPECT_EQ(regex_first_match(re, "a=1; sid=42; sid=43"), "sid=42");
  EXPECT_EQ(regex_first_match(re, "a=1"), std::nullopt);
  Regex keep("^[^ ]+ \\K.*");
  EXPECT_EQ(regex_first_match(keep, "Mozilla/5.0 (X11)"), "(X11)");
}

TEST(ExpandTemplateTest, References) {
  // Subject "k=v;x", match "k=v" with groups 1 "k", 2 "v", 3 unset, 4 "" (empty but set).
  const std::string subject = "k=v;x";
  const size_t unset = std::string::npos;
  // Pairs by group: 0 is [0,3) "k=v", 1 is [0,1) "k", 2 is [2,3) "v", 3 is unset, and 4 is [3,3),
  // empty but set. With group_count 5, "$5" names an absent group.
  const size_t groups[] = {0, 3, 0, 1, 2, 3, unset, unset, 3, 3};
  struct Case {
    const char* tmpl;
    const char* expected;
  };
  // "$01" reads both digits as 1. In "$$1" the first "$" is followed by neither a digit, "&" nor
  // "{", so it stays literal and "$1" follows. The long number stops growing once it reaches 15 or
  // more, so it expands to nothing and cannot overflow.
  const Case cases[] = {
      {"$&", "k=v"},        {"$0", "k=v"},         {"${&}", "k=v"},      {"${0}", "k=v"},
      {"$2$1", "vk"},       {"${2}x${1}", "vxk"},  {"$3|$4|", "||"},     {"$5", ""},
      {"$15", ""},          {"$99", ""},           {"$12345678901234567890", ""},
      {"$01", "k"},         {"$1 0", "k 0"},       {"${1}0", "k0"},      {"\\$1", "$1"},
      {"\\\\$1", "\\k"},    {"a\\", "a\\"},        {"\\n", "n"},         {"$", "$"},
      {"$x", "$x"},         {"${x}", "${x}"},      {"${1", "${1"},       {"${&", "${&"},
      {"$$1", "$k"},        {"", ""},              {"plain", "plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(expand_template(c.tmpl, subject, groups, 5), c.expected) << c.tmpl;
}

// Sixteen one-byte groups cover the whole input, so nothing is copied around the match. "$1" gives
// "a" and "$14" gives "n", while "${15}" and "$16" are at or above the template's limit and expand
// to nothing.
TEST(ExpandTemplateTest, GroupsFromFifteenOnAreEmpty) {
  std::string pattern;
  for (int i = 0; i < 16; ++i) pattern += "(.)";
  Regex re(pattern);
  EXPECT_EQ(regex_replace_all(re, "abcdefghijklmnop", "$1$14${15}$16", true), "an");
}

// Many threads take the same never-used expression at once: it is compiled once and every match
// keeps its own state.
TEST(RegexConcurrencyTest, SharedExpressionAcrossThreads) {
  // Neither expression has been used before the threads start, so the first compile races between
  // them.
  Regex find("^GET /([a-z]+)/(\\d+)$");
  Regex replace("(\\d+)");
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        const std::string input = "GET /item/" + n;
        // The input plus "x" must fail, because "$" matches only at the very end.
        if (!regex_find(find, input) || regex_find(find, input + "x")) ++failures[t];
        // The template wraps the captured number, so each thread checks that it gets its own
        // number back and not another thread's.
        if (regex_replace_all(replace, input, "<$1>", true) != "GET /item/<" + n + ">")
          ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
