/*
 * Tests how evaluaterule picks its datum and compares it, how findmatch combines OR, AND and NOT
 * across a rule's conditions, how it walks the table, and selection from many threads at once.
 * Small helpers build conditions. CombinationTest sets each condition's outcome per request
 * through a custom header, so every pattern of outcomes can be tried on one rule.
 */
#include "proxy/rule_select.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/regex.h"

namespace {

// Defaults to a case-insensitive OR condition; setsearchstr derives the comparison from the text,
// with stars at either end choosing the wildcard.
std::unique_ptr<act> simple(int32_t hfield, std::string_view searchstr, bool casesens = false,
                            int32_t boolop = kBoolOr) {
  auto c = std::make_unique<act>();
  c->hfield = hfield;
  c->mode = kModeSimple;
  c->casesens = casesens;
  c->boolop = boolop;
  setsearchstr(*c, searchstr);
  return c;
}

// No casesens argument, since Regular Expression mode ignores it.
std::unique_ptr<act> regex(int32_t hfield, std::string_view pattern, int32_t boolop = kBoolOr) {
  auto c = std::make_unique<act>();
  c->hfield = hfield;
  c->mode = kModeRegex;
  c->boolop = boolop;
  setsearchstr(*c, pattern);
  return c;
}

TEST(EvaluateRuleTest, SimpleComparisons) {
  struct Case {
    const char* searchstr;
    bool casesens;
    const char* host;
    bool expected;
  };
  // Every case builds a fresh request and condition on Host, so no state carries between cases.
  const Case cases[] = {
      {"*abc", false, "ab", false},        // ends with: must occur
      {"*abc", false, "xabc", true},
      {"*abc", false, "abcabc", false},    // first occurrence is not at the end
      {"*abc", false, "abc", true},
      {"abc*", false, "abcd", true},
      {"abc*", false, "xabc", false},
      {"*abc*", false, "xxabcxx", true},
      {"*abc*", false, "xxabxx", false},
      {"*", false, "anything", false},     // empty plainstr occurs nowhere
      {"*", false, "", false},
      {"", false, "", true},               // exact empty: matches an absent field
      {"", false, "x", false},
      {"SERVER1", false, "server1", true},
      {"SERVER1", true, "server1", false},
      {"server1", true, "server1", true},
      {"*ERVER*", false, "xServer1", true},
      {"a*c", false, "ac", true},          // stars inside are dropped, exact compare
      {"a*c", false, "abc", false},
      {"\xc9T\xc9", false, "\xe9t\xe9", false},  // only A-Z are lower-cased
  };
  for (const Case& c : cases) {
    THeaderInfo request;
    request.Host = c.host;
    EXPECT_EQ(evaluaterule(*simple(kFieldHost, c.searchstr, c.casesens), request, "1.2.3.4"),
              c.expected)
        << c.searchstr << (c.casesens ? " (case)" : "") << " on " << c.host;
  }
}

// Each parsed field gets its own value, so a wrong mapping in the field switch would compare
// against the wrong text and fail.
TEST(EvaluateRuleTest, DatumByField) {
  THeaderInfo r;
  r.URI = "/u";
  r.Host = "h";
  r.Accept = "a";
  r.AcceptCharset = "ac";
  r.AcceptEncoding = "ae";
  r.AcceptLanguage = "al";
  r.From = "f";
  r.Referer = "ref";
  r.UserAgent = "ua";
  r.Via = "via";
  r.Cookie = "k=v";
  r.QueryString = "q=a b";
  // The raw User-Agent "ua-raw" differs from the parsed "ua", which tells a custom lookup apart
  // from a parsed-field lookup.
  r.RawHeaders = "User-Agent: ua-raw\r\nX-Token: tok\r\n";
  struct Case {
    int32_t hfield;
    const char* custhead;
    const char* datum;
  };
  const Case cases[] = {
      {kFieldUri, "", "/u"},
      {kFieldHost, "", "h"},
      {kFieldAccept, "", "a"},
      {kFieldAcceptCharset, "", "ac"},
      {kFieldAcceptEncoding, "", "ae"},
      {kFieldAcceptLanguage, "", "al"},
      {kFieldFrom, "", "f"},
      {kFieldReferer, "", "ref"},
      {kFieldUserAgent, "", "ua"},
      {kFieldVia, "", "via"},
      {kFieldCookie, "", "k=v"},
      {kFieldQueryString, "", "q=a b"},
      {kFieldClientIp, "", "203.0.113.9"},
      {kFieldCustom, "X-Token", "tok"},
      {kFieldCustom, "agent", "ua-raw"},  // the name is found inside User-Agent
      {kFieldCustom, "x-absent", ""},
      {99, "x-token", "tok"},             // unknown codes examine the custom field
      {-1, "x-token", "tok"},
  };
  for (const Case& c : cases) {
    // An exact, case-sensitive condition on the expected datum must hold, and the same text plus
    // "-no" must not. Together they pin the datum exactly, including "" for an absent custom
    // header.
    auto cond = simple(c.hfield, c.datum, true);
    cond->custhead = c.custhead;
    EXPECT_TRUE(evaluaterule(*cond, r, "203.0.113.9")) << c.hfield << " " << c.custhead;
    auto other = simple(c.hfield, std::string(c.datum) + "-no", true);
    other->custhead = c.custhead;
    EXPECT_FALSE(evaluaterule(*other, r, "203.0.113.9")) << c.hfield << " " << c.custhead;
  }
}

// The query string is a datum of its own, compared unescaped: "a b" matches and "%20" does not,
// and the URI carries no query.
TEST(EvaluateRuleTest, UriAndQueryAreSeparate) {
  THeaderInfo r;
  r.URI = "/search";
  r.QueryString = "q=a b";
  EXPECT_FALSE(evaluaterule(*simple(kFieldUri, "*q=*"), r, ""));
  EXPECT_TRUE(evaluaterule(*simple(kFieldQueryString, "*a b*"), r, ""));
  EXPECT_FALSE(evaluaterule(*simple(kFieldQueryString, "*%20*"), r, ""));
}

TEST(EvaluateRuleTest, ModesAndOddCodes) {
  THeaderInfo r;
  r.Host = "ABC";
  EXPECT_FALSE(evaluaterule(*regex(kFieldHost, "abc"), r, ""));  // casesens ignored
  EXPECT_TRUE(evaluaterule(*regex(kFieldHost, "^A.C$"), r, ""));
  auto odd_mode = simple(kFieldHost, "ABC", true);
  // An unknown mode makes the condition false.
  odd_mode->mode = 5;
  EXPECT_FALSE(evaluaterule(*odd_mode, r, ""));
  auto odd_wildcard = simple(kFieldHost, "ABC", true);
  odd_wildcard->wildcard = 9;  // behaves as exact
  EXPECT_TRUE(evaluaterule(*odd_wildcard, r, ""));
  r.Host = "xABC";
  EXPECT_FALSE(evaluaterule(*odd_wildcard, r, ""));
  // The compile error of an unclosed bracket passes straight out of evaluaterule.
  EXPECT_THROW(evaluaterule(*regex(kFieldHost, "a[b"), r, ""), ERegexError);
}

// Conditions whose outcome is set per request: condition j examines the custom field "c<j>" for
// the value "yes".
class CombinationTest : public ::testing::Test {
 protected:
  // ops[j] is the boolop of condition j.
  void make_rule(const std::vector<int32_t>& ops) {
    // Each case rebuilds the single rule from scratch.
    table_.clear();
    auto r = std::make_unique<rule>();
    r->id = 1;
    for (size_t j = 0; j < ops.size(); ++j) {
      // Condition j holds only when header "c<j>" is exactly "yes", case-sensitive.
      auto c = simple(kFieldCustom, "yes", true, ops[j]);
      c->custhead = "c" + std::to_string(j);
      r->conditions.push_back(std::move(c));
    }
    table_.push_back(std::move(r));
  }
  bool chosen(const std::vector<bool>& holds) {
    THeaderInfo request;
    for (size_t j = 0; j < holds.size(); ++j)
      request.RawHeaders += "c" + std::to_string(j) + ": " + (holds[j] ? "yes" : "no") + "\r\n";
    return findmatch(table_, request, "127.0.0.1") != nullptr;
  }
  ruletable table_;
};

TEST_F(CombinationTest, Outcomes) {
  struct Case {
    const char* what;
    std::vector<int32_t> ops;
    std::vector<bool> holds;
    bool chosen;
  };
  const int32_t O = kBoolOr, A = kBoolAnd, N = kBoolNot;
  // Non-failing conditions overwrite the running result, so the last one decides: in "A OR B" a
  // false B overrides a true A. NOT stores its inverted outcome regardless of A. In "A AND B OR C"
  // with false, true, true, the AND holds while the result is false, so the rule fails before C.
  // An AND in first place has no earlier result to test and acts as OR.
  const std::vector<Case> cases = {
      {"A OR B, B decides", {O, O}, {true, false}, false},
      {"A OR B", {O, O}, {false, true}, true},
      {"A OR B", {O, O}, {true, true}, true},
      {"A AND B", {O, A}, {true, true}, true},
      {"A AND B, A false", {O, A}, {false, true}, false},
      {"A AND B, B false", {O, A}, {true, false}, false},
      {"A NOT B, whatever A", {O, N}, {true, false}, true},
      {"A NOT B", {O, N}, {false, false}, true},
      {"A NOT B", {O, N}, {true, true}, false},
      {"NOT A", {N}, {false}, true},
      {"NOT A", {N}, {true}, false},
      {"AND first behaves as OR", {A}, {true}, true},
      {"AND first behaves as OR", {A}, {false}, false},
      {"A AND B OR C: fails at B", {O, A, O}, {false, true, true}, false},
      {"A AND B OR C: C decides", {O, A, O}, {false, false, true}, true},
      {"A AND B OR C: C decides", {O, A, O}, {false, false, false}, false},
      {"A NOT B AND C: the inverted outcome counts", {O, N, A}, {false, false, true}, true},
      {"unknown boolop as OR", {O, 7}, {false, true}, true},
      {"unknown boolop as OR", {O, 7}, {true, false}, false},
  };
  for (const Case& c : cases) {
    make_rule(c.ops);
    EXPECT_EQ(chosen(c.holds), c.chosen) << c.what;
  }
}

// The appended third condition throws if evaluated. With false then true, the AND fails the rule
// first. With false then false the AND does not fail, so the third condition runs. With true then
// true the rule is not yet decided, because only the last condition settles it.
TEST_F(CombinationTest, FailedAndStopsEvaluation) {
  make_rule({kBoolOr, kBoolAnd});
  table_[0]->conditions.push_back(regex(kFieldHost, "bad("));  // raises if evaluated
  EXPECT_FALSE(chosen({false, true}));
  EXPECT_THROW(chosen({false, false}), ERegexError);
  EXPECT_THROW(chosen({true, true}), ERegexError);  // no short cut on success
}

TEST(FindMatchTest, TableWalk) {
  THeaderInfo request;
  request.Host = "site.test";
  ruletable table;
  // An empty table selects nothing.
  EXPECT_EQ(findmatch(table, request, ""), nullptr);

  auto add_rule = [&](int32_t id, bool enabled, const char* host) {
    auto r = std::make_unique<rule>();
    r->id = id;
    r->enabled = enabled;
    if (host != nullptr) r->conditions.push_back(simple(kFieldHost, host));
    table.push_back(std::move(r));
  };
  add_rule(1, false, nullptr);
  EXPECT_EQ(findmatch(table, request, ""), nullptr);  // disabled only

  add_rule(2, true, "other.test");
  // Simple conditions default to case-insensitive, so "SITE.test" accepts "site.test" and rule 3
  // wins over the later rule 5.
  add_rule(3, true, "SITE.test");
  add_rule(4, true, nullptr);
  add_rule(5, true, "site.test");
  const rule* chosen = findmatch(table, request, "");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->id, 3);

  request.Host = "none.test";
  chosen = findmatch(table, request, "");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->id, 4);  // always applies, and shadows rule 5

  // Index 1 is rule 2. Its host test fails without failing the rule, so the appended OR condition
  // is reached and its bad pattern throws before rule 4.
  table[1]->conditions.push_back(regex(kFieldHost, "(unclosed"));
  EXPECT_THROW(findmatch(table, request, ""), ERegexError);
  table[1]->enabled = false;  // a disabled rule's conditions are never evaluated
  EXPECT_EQ(findmatch(table, request, "")->id, 4);
}

// Many workers select from the same table at once; each gets its own answer.
TEST(FindMatchTest, ConcurrentSelection) {
  ruletable table;
  for (int32_t id = 1; id <= 8; ++id) {
    auto r = std::make_unique<rule>();
    r->id = id;
    r->conditions.push_back(regex(kFieldUri, "^/app" + std::to_string(id) + "/"));
    // The URI regex is OR and the client test is AND. A wrong URI with a 10.* client fails the
    // rule, and a right URI with another client leaves the result false.
    r->conditions.push_back(simple(kFieldClientIp, "10.*", false, kBoolAnd));
    table.push_back(std::move(r));
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        THeaderInfo request;
        // Each thread cycles through the rules from a different offset, so threads hit different
        // rules at the same moment.
        const int32_t want = (t + i) % 8 + 1;
        request.URI = "/app" + std::to_string(want) + "/x";
        // "10.1.1.<t>" starts with "10.", so only the URI decides the rule.
        const rule* r = findmatch(table, request, "10.1.1." + std::to_string(t));
        if (r == nullptr || r->id != want) ++failures[t];
        // An address outside 10.* fails the AND in every rule, so nothing is chosen.
        if (findmatch(table, request, "192.168.0.1") != nullptr) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
