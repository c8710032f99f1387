#include "proxy/header_edit.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/regex.h"

namespace {

// Rows cover a match inside a longer name, the first-occurrence rule, the " :" fallback, an
// unterminated last line and a value that itself holds colons.
TEST(FieldValueTest, Lookup) {
  struct Case {
    const char* name;
    const char* block;
    const char* value;
  };
  // The row giving "b" shows that the ":" search runs over the whole block before " :" is tried:
  // "content-type:" is found inside "X-Content-Type:" on the second line, so the spaced
  // "Content-Type :" on the first line never gets its turn.
  const Case cases[] = {
      {"Host", "Accept: */*\r\nHost: example.com:8000\r\n", "example.com:8000"},
      {"host", "HOST:   spaced \t\r\n", "spaced"},
      {"accept", "X-Accept: 7\r\n", "7"},              // found inside a longer name
      {"agent", "User-Agent: Mozilla/5.0\r\n", "Mozilla/5.0"},
      {"host", "X-Forwarded-Host: a\r\nHost: b\r\n", "a"},  // first occurrence wins
      {"content-type", "Content-Type : text/html\r\n", "text/html"},  // " :" fallback
      {"content-type", "Content-Type : a\r\nX-Content-Type: b\r\n", "b"},  // ":" tried first
      {"accept", "X-Accept-Id: 7\r\n", ""},            // "accept:" is not in the block
      {"referer", "Host: a\r\n", ""},
      {"host", "Host: last", "last"},                   // unterminated last line
      {"a", "A: x: y\r\n", "x: y"},                     // value after the first colon
  };
  for (const Case& c : cases)
    EXPECT_EQ(fieldvalue(c.name, c.block), c.value) << c.name << " in " << c.block;
}

// For each row, checks both the value takefield returns and the block it leaves, then checks that
// deletefield yields the same remainder from an untouched copy.
TEST(TakeFieldTest, RemovesTheWholeLine) {
  struct Case {
    const char* name;
    const char* block;
    const char* value;
    const char* rest;
  };
  // For "B: 2" without CR LF, line_end is the block size, so exactly "B: 2" is erased. For
  // "X-Forwarded-Host", line_begin goes back to the previous CR LF (here the block start), so
  // "X-Forwarded-" goes with the line.
  const Case cases[] = {
      {"content-type", "A: 1\r\nContent-Type : text/html\r\nB: 2\r\n", "text/html",
       "A: 1\r\nB: 2\r\n"},
      {"b", "A: 1\r\nB: 2", "2", "A: 1\r\n"},             // last line without CR LF goes too
      {"x", "A: 1\r\n", "", "A: 1\r\n"},
      // Found inside a longer name: that whole line goes, the next line stays intact.
      {"host", "X-Forwarded-Host: a\r\nCookie: c\r\n", "a", "Cookie: c\r\n"},
  };
  for (const Case& c : cases) {
    std::string block = c.block;
    EXPECT_EQ(takefield(c.name, block), c.value) << c.name << " in " << c.block;
    EXPECT_EQ(block, c.rest) << c.name << " in " << c.block;
    EXPECT_EQ(deletefield(c.block, c.name), c.rest) << c.name << " in " << c.block;
  }
}

// Port 80 drops the browser's port and any other port replaces it. A lower-case "host:" line comes
// back as "Host: ".
TEST(SetHostTest, PointsHostAtBackendPort) {
  struct Case {
    int32_t port;
    const char* block;
    const char* expected;
  };
  // In the last row the match is "Host:" inside "X-Forwarded-Host:". The replacement starts at the
  // found place, so "X-Forwarded-" survives, and only its value changes, from a:1 to a:81.
  const Case cases[] = {
      {80, "A: 1\r\nHost: www.site.test:8000\r\nB: 2\r\n",
       "A: 1\r\nHost: www.site.test\r\nB: 2\r\n"},
      {8080, "A: 1\r\nhost: www.site.test:8000\r\nB: 2\r\n",
       "A: 1\r\nHost: www.site.test:8080\r\nB: 2\r\n"},
      {8080, "Host: plain\r\n", "Host: plain:8080\r\n"},
      {8080, "A: 1\r\n", "A: 1\r\n"},                    // no Host line is added
      {81, "X-Forwarded-Host: a:1\r\n", "X-Forwarded-Host: a:81\r\n"},
  };
  for (const Case& c : cases) {
    rule r;
    r.port = c.port;
    EXPECT_EQ(sethost(c.block, r), c.expected) << c.port << " " << c.block;
  }
}

TEST(RewriteLocationTest, KeepsTheProxyHost) {
  const std::string base = "http://proxy.test:8000";
  struct Case {
    const char* block;
    const char* expected;
  };
  const Case cases[] = {
      {"Location: http://10.0.0.5:8080/login?next=%2F\r\nServer: x\r\n",
       "Server: x\r\nlocation: http://proxy.test:8000/login?next=%2F\r\n"},
      {"LOCATION: HTTP://backend\r\n", "location: http://proxy.test:8000/backend\r\n"},
      {"Location: /x\r\nA: 1\r\n", "A: 1\r\nlocation: /x\r\n"},
      {"Location: https://other/x\r\nA: 1\r\n", "A: 1\r\nlocation: https://other/x\r\n"},
      {"A: 1\r\n", "A: 1\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritelocation(c.block, base), c.expected) << c.block;
}

// Parses the mod text into a fresh list and runs it against `block`, passing `path` through so
// that uri mods can be observed.
std::string apply(std::string_view mods_text, std::string_view block, std::string& path) {
  ModList mods;
  parsemods(mods_text, mods);
  return applymods(mods, block, path, "192.0.2.7");
}

// In these mod texts the replacement follows the mod on its own CR LF line after a space. The
// expected blocks show rewritten fields under the mod's lower-case field name, appended at the
// end.
TEST(ApplyModsTest, Operations) {
  struct Case {
    const char* what;
    const char* mods;
    const char* block;
    const char* expected;
  };
  // "replace" inserts "$1" literally for both digits, while "replacesubs" expands it per match. In
  // the chained row, add creates "x-a: 1", replace turns it into 2, and delete removes "B: 0".
  const Case cases[] = {
      {"add with client ip, twice", "add X-Client: [clientip]\r\nadd x-c2: [clientip]/[clientip]",
       "A: 1\r\n", "A: 1\r\nx-client: 192.0.2.7\r\nx-c2: 192.0.2.7/192.0.2.7\r\n"},
      {"add does not look for an existing field", "add Host: two", "Host: one\r\n",
       "Host: one\r\nhost: two\r\n"},
      {"delete", "delete via", "Via: 1.1 p\r\nA: 1\r\n", "A: 1\r\n"},
      {"delete absent", "delete via", "A: 1\r\n", "A: 1\r\n"},
      {"replace absent adds nothing", "replace via x\r\n y", "A: 1\r\n", "A: 1\r\n"},
      {"replace without a match still moves the field", "replace Server zzz\r\n y",
       "Server: Apache\r\nA: 1\r\n", "A: 1\r\nserver: Apache\r\n"},
      {"replace literal", "replace server Apache/\\S+\r\n Hidden",
       "Server: Apache/2.4 (Unix)\r\nA: 1\r\n", "A: 1\r\nserver: Hidden (Unix)\r\n"},
      {"replace keeps $ literal", "replace a (\\d)\r\n $1", "A: 1 2\r\n", "a: $1 $1\r\n"},
      {"replacesubs template", "replacesubs a (\\d)\r\n <$1>", "A: 1 2\r\n", "a: <1> <2>\r\n"},
      {"replace with no replacement removes matches", "replace a \\d", "A: x1y2\r\n",
       "a: xy\r\n"},
      {"subs keeps the first match", "subs cookie sid=[^;]*", "Cookie: a=1; sid=42; b=3\r\n",
       "cookie: sid=42\r\n"},
      {"subs without a match empties the value", "subs cookie sid=[^;]*",
       "Cookie: a=1\r\nB: 2\r\n", "B: 2\r\ncookie: \r\n"},
      {"each mod works on the result before", "add X-A: 1\r\nreplace x-a 1\r\n 2\r\ndelete b",
       "B: 0\r\n", "x-a: 2\r\n"},
      {"only the first occurrence", "delete a", "A: 1\r\nA: 2\r\n", "A: 2\r\n"},
      {"uri field on the header when path is empty", "replace uri ^/old\r\n /new",
       "Uri: /old/x\r\n", "uri: /new/x\r\n"},
  };
  // `path` starts empty in every row, so "uri" mods fall through to the header field and `path`
  // must stay empty.
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(apply(c.mods, c.block, path), c.expected) << c.what;
    EXPECT_EQ(path, "") << c.what;
  }
}

// With a non-empty path, uri mods edit only the path, so the "Uri:" header must come back
// untouched. delete and subs on uri reach the `continue` without effect.
TEST(ApplyModsTest, UriModsEditThePath) {
  struct Case {
    const char* mods;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"replace uri ^/old\r\n /new", "/old/page?x=1", "/new/page?x=1"},
      {"replacesubs uri ^/u/(\\d+)\r\n /user?id=$1", "/u/42/x", "/user?id=42/x"},
      {"replace URI ^/old\r\n /new", "/keep", "/keep"},
      {"delete uri\r\nsubs uri .", "/p", "/p"},  // others do nothing to it
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(apply(c.mods, "Uri: header\r\n", path), "Uri: header\r\n") << c.mods;
    EXPECT_EQ(path, c.expected) << c.mods;
  }
}

// The broken expression "(" throws only when its field exists, because find_field runs before the
// matcher is called.
TEST(ApplyModsTest, BadExpressionRaises) {
  std::string path;
  EXPECT_THROW(apply("replace a (\r\n x", "A: 1\r\n", path), ERegexError);
  // An absent field never runs the expression.
  EXPECT_EQ(apply("replace b (\r\n x", "A: 1\r\n", path), "A: 1\r\n");
}

// The mod objects are shared by every worker; each edit keeps its own state.
TEST(ApplyModsTest, SameModsOnManyThreads) {
  // Eight threads run 200 edits each, with values built from t*1000+i so that any crossing between
  // threads shows as a mismatch. Failures go to each thread's own slot and are checked only after
  // the joins.
  ModList mods;
  parsemods(
      "replacesubs cookie sid=(\\w+)\r\n sid=[$1]\r\nadd x-client: [clientip]\r\n"
      "delete via\r\nsubs user-agent ^\\S+\r\nreplace uri ^/a\r\n /b",
      mods);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(t * 1000 + i);
        const std::string ip = "10.0.0." + std::to_string(t);
        std::string path = "/a/" + n;
        const std::string out =
            applymods(mods, "Via: p\r\nUser-Agent: UA/" + n + " x\r\nCookie: sid=" + n + "\r\n",
                      path, ip);
        // Expected order: Via is deleted, cookie is rewritten and appended, x-client is added
        // after it, and user-agent is cut to its first token ("UA/n") and appended last.
        if (out != "cookie: sid=[" + n + "]\r\nx-client: " + ip + "\r\nuser-agent: UA/" + n +
                       "\r\n" ||
            path != "/b/" + n)
          ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
