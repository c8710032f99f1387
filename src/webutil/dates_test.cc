/*
 * Checks parsedate against a table of texts covering each layout, each default and each kind of
 * reject. It also checks that the two formatters write their layouts and that parsedate reads
 * internetdate output back.
 */
#include "webutil/dates.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// A fixed `now`, so the default year and the answer for rejected texts do not depend on the clock.
const DateTime kNow = sys_days{2026y / December / 12} + 16h + 5min + 9s;

TEST(ParseDateTest, Table) {
  const DateTime nov6_1994 = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  // The expected result when the year falls back to that of kNow: same day and time in kNow's
  // year.
  const DateTime nov6_now = sys_days{2026y / November / 6} + 8h + 49min + 37s;
  struct Case {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6_1994},
      {"sun, 06 nov 1994 08:49:37 gmt", nov6_1994},
      {"Sun, 06 Nov 1994 08:49:37 GMT; length=1234", nov6_1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6_now},  // two-digit year: the current year
      {"Sunday, 06-Nov-1994 08:49:37 GMT", nov6_1994},
      {"Sun Nov  6 08:49:37 1994", nov6_1994},
      {"Sun Nov 16 08:49:37 1994", nov6_1994 + days(10)},
      {"Sun, 06 Nov 1994", sys_days{1994y / November / 6}},        // no time: midnight
      {"Sun, xx Nov 1994 08:49:37 GMT", nov6_1994 - days(5)},      // unreadable day: 1
      {"Sun, 06 Nov yyyy 08:49:37 GMT", nov6_now},                 // unreadable year: current
      {"Sun, 06 Xyz 1994 08:49:37 GMT", kNow},                     // unknown month
      {"Sun, 31 Feb 1994 08:49:37 GMT", kNow},                     // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", kNow},                     // hour out of range
      {"Sun, 06 Nov 1994 08:60:00 GMT", kNow},
      {"Sun, 06 No 1994 08:49:37 GMT", kNow},                      // not a full month name
      {"", kNow},
      {"garbage", kNow},
  };
  // SCOPED_TRACE puts the failing text into the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsedate(c.text, kNow), c.expected);
  }
}

// The two layouts differ only in the separator between day, month and year.
TEST(FormatDateTest, InternetAndCookieLayouts) {
  const DateTime t = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(internetdate(t), "Sun, 06 Nov 1994 08:49:37");
  EXPECT_EQ(cookiedate(t), "Sun, 06-Nov-1994 08:49:37");
  // What the server writes, the parser reads back.
  EXPECT_EQ(parsedate(internetdate(kNow) + " GMT", t), kNow);
}

}  // namespace
