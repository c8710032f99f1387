/*
 * Tests the byte-string helpers against tables of inputs, watching above all the bytes just
 * outside the ASCII letter ranges and bytes above 127, which must be left alone.
 */
#include "common/text.h"

#include <gtest/gtest.h>

// The bytes just outside A-Z and a-z ('@' '[' '`' '{') and bytes above 127 keep their case: a
// fold by bit 0x20 or by the locale would change them.
TEST(TextTest, CaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(lower_ascii("AZaz@[`{09\xC4\xE4"), "azaz@[`{09\xC4\xE4");
  EXPECT_EQ(upper_ascii("AZaz@[`{09\xC4\xE4"), "AZAZ@[`{09\xC4\xE4");
  EXPECT_EQ(lower_ascii('Q'), 'q');
  EXPECT_EQ(upper_ascii('\xE4'), '\xE4');
}

TEST(TextTest, CompareIgnoringCase) {
  struct Row {
    std::string_view a, b;
    bool equal, starts;
  };
  // Each row gives the expected result of both comparisons; "@[" and "`{" differ only by bit 0x20
  // but are not letters, so they stay unequal.
  const Row rows[] = {
      {"Content-Length", "content-LENGTH", true, true},
      {"", "", true, true},
      {"Host", "", false, true},
      {"Ho", "host", false, false},
      {"HostX", "host", false, true},
      {"@[", "`{", false, false},
      {"\xC4", "\xE4", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " | " + std::string(r.b));
    EXPECT_EQ(equal_ignoring_case(r.a, r.b), r.equal);
    EXPECT_EQ(starts_with_ignoring_case(r.a, r.b), r.starts);
  }
}

TEST(TextTest, Trim) {
  // Only space and tab are blanks, so the inner \r and \n survive once the outer blanks are gone.
  EXPECT_EQ(trim_blanks(" \t\r\n a b \r\t "), "\r\n a b \r");
  EXPECT_EQ(trim_blanks(" \t "), "");
  // 0xA0 is above ' ' although a signed char holds it as negative.
  EXPECT_EQ(trim_controls("\x01\r\n a b\x7f\xA0 \t\x1f"), "a b\x7f\xA0");
  EXPECT_EQ(trim_controls("\xA0 x \xA0"), "\xA0 x \xA0");
  // The explicit length keeps the NUL byte, which is a control byte and is trimmed.
  EXPECT_EQ(trim_controls(std::string_view("\0 ", 2)), "");
}

TEST(TextTest, HexValue) {
  const std::pair<char, int> rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                       {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                       {'@', -1}, {'`', -1}, {'\xB0', -1}};
  for (auto [c, value] : rows) EXPECT_EQ(hex_value(c), value) << c;
}

TEST(TextTest, EscapeHtmlReplacesExactlyTheGivenBytes) {
  struct Row {
    std::string_view specials, want;
  };
  // Holds an existing "&amp;" that gets escaped again, plus quote, apostrophe, space, tab and
  // 0xE9.
  constexpr std::string_view kText = "a&b<c>\"d'&amp; \t\xE9";
  const Row rows[] = {
      {kHtmlSpecials, "a&amp;b&lt;c&gt;&quot;d'&amp;amp; \t\xE9"},
      {"&<>", "a&amp;b&lt;c&gt;\"d'&amp;amp; \t\xE9"},
      {"&<>\"'", "a&amp;b&lt;c&gt;&quot;d&#39;&amp;amp; \t\xE9"},
      {" \t\xE9", "a&b<c>\"d'&amp;&#32;&#9;&#233;"},
      {"", kText},
  };
  for (const Row& r : rows) EXPECT_EQ(escape_html(kText, r.specials), r.want) << r.specials;
  // Leaving out specials must give the kHtmlSpecials row.
  EXPECT_EQ(escape_html(kText), rows[0].want);
}
