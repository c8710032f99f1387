/*
 * Parses and formats the HTTP date layouts on std::chrono calendar types. parsedate upper-cases
 * the text up to any ";" and picks a layout from its fourth character. It then cuts the text into
 * the fields of a Fields with fetch, take and read_time, and turns those fields into numbers with
 * defaults and range checks, answering `now` for anything it cannot place. internetdate and
 * cookiedate share format_date and differ only in the character between day, month and year.
 */
#include "webutil/dates.h"

#include <cstdio>
#include <optional>

#include "common/text.h"

namespace {

using namespace std::chrono;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string format_date(DateTime t, char date_separator) {
  // Splits t into its day and the seconds since midnight, so hh_mm_ss gives hours from 0 to 23.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(t - day);
  char buf[64];
  // weekday::c_encoding counts Sunday as 0, which matches kDayNames; months count from 1, hence
  // the minus one when indexing kMonthNames.
  std::snprintf(buf, sizeof buf, "%s, %02u%c%s%c%04d %02d:%02d:%02d",
                kDayNames[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                date_separator, kMonthNames[static_cast<unsigned>(ymd.month()) - 1],
                date_separator, static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// Returns the text before the first `delim` and removes it and the delimiter from `s`; without a
// delimiter returns all of `s` and leaves it empty.
std::string_view fetch(std::string_view& s, char delim) {
  const size_t at = s.find(delim);
  if (at == std::string_view::npos) {
    const std::string_view all = s;
    s = {};
    return all;
  }
  const std::string_view head = s.substr(0, at);
  s.remove_prefix(at + 1);
  return head;
}

// Takes up to n characters off the front of `s`.
std::string_view take(std::string_view& s, size_t n) {
  // substr clamps n to the length, so a shorter s is taken whole and left empty.
  const std::string_view head = s.substr(0, n);
  s.remove_prefix(head.size());
  return head;
}

// A decimal number after optional leading blanks, digits to the end; nullopt otherwise.
std::optional<int> to_number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // More than nine digits is refused so that value * 10 cannot overflow an int: nine digits reach
  // at most 999999999.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// 1 to 12 for an upper-case English three-letter month name, 0 otherwise.
int month_number(std::string_view name) {
  // Upper case only, because parsedate upper-cases its input. Month m sits at offset 3 * m, so
  // "NOV" at offset 30 gives 11.
  static constexpr std::string_view kMonths = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  if (name.size() != 3) return 0;
  for (int m = 0; m < 12; ++m) {
    if (kMonths.substr(static_cast<size_t>(m) * 3, 3) == name) return m + 1;
  }
  return 0;
}

// Views into the upper-cased copy made by parsedate, so they are valid only while that copy lives.
// A field left empty makes to_number fail, and the default then applies.
struct Fields {
  std::string_view day, month, year, hours, minutes, seconds;
};

// Hours up to ":", two characters of minutes, one separator, two characters of seconds.
void read_time(std::string_view& s, Fields& f) {
  f.hours = fetch(s, ':');
  f.minutes = take(s, 2);
  take(s, 1);
  f.seconds = take(s, 2);
}

}  // namespace

DateTime parsedate(std::string_view text, DateTime now) {
  // Without a ";", find gives npos and substr keeps the whole text. The copy is upper-cased so
  // that lower-case names such as "nov" match.
  const std::string upper = upper_ascii(text.substr(0, text.find(';')));
  std::string_view s = upper;
  Fields f;
  // The fourth character tells the layouts apart: "Sun Nov", "Sun,", "Sunday,".
  const char layout = s.size() > 3 ? s[3] : '\0';
  // The asctime layout, as in "Sun Nov  6 08:49:37 1994". After the weekday and the month, extra
  // blanks before a one-digit day are skipped.
  if (layout == ' ') {
    take(s, 4);
    f.month = fetch(s, ' ');
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    f.day = fetch(s, ' ');
    // A token with ':' at index 2, such as "08:", is the time, so no year stands before it;
    // otherwise the token before the time is read as the year.
    if (!(s.size() > 2 && s[2] == ':')) f.year = fetch(s, ' ');
    read_time(s, f);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    // A year after the time replaces any earlier one, but only when it starts with a digit.
    if (!s.empty() && s.front() >= '0' && s.front() <= '9') f.year = fetch(s, ' ');
  } else {
    // Drops the weekday word. For text without blanks, such as "garbage" or "", this consumes
    // everything, every field stays empty, and the month check answers `now`.
    fetch(s, ' ');
    char separator = ' ';
    // After a comma the fields are blank-separated. After a long weekday name, a "-" within the
    // next four characters, as in "06-N", selects the dashed layout.
    if (layout != ',' && s.substr(0, 4).find('-') != std::string_view::npos) separator = '-';
    f.day = fetch(s, separator);
    f.month = fetch(s, separator);
    f.year = fetch(s, ' ');
    read_time(s, f);
  }

  const int current_year = static_cast<int>(year_month_day(floor<days>(now)).year());
  const int day = to_number(f.day).value_or(1);
  int year = to_number(f.year).value_or(current_year);
  // Two-digit years such as 94 are not expanded: like a missing or unreadable year, they take the
  // year of `now`.
  if (year < 100) year = current_year;
  const int month = month_number(f.month);
  const int hours = to_number(f.hours).value_or(0);
  const int minutes = to_number(f.minutes).value_or(0);
  const int secs = to_number(f.seconds).value_or(0);
  // Month 0 marks a name month_number did not know. to_number never yields a negative value, so
  // after the two-digit rule the year lies between 100 and 9999.
  if (month == 0 || day < 1 || day > 31 || year > 9999 || hours > 23 || minutes > 59 || secs > 59) {
    return now;
  }
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // ok() catches days the month lacks, such as 31 in February, which the 1 to 31 test lets
  // through.
  if (!ymd.ok()) return now;
  return sys_days(ymd) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(secs);
}

DateTime parsedate(std::string_view text) { return parsedate(text, now_seconds()); }

std::string internetdate(DateTime t) { return format_date(t, ' '); }

std::string cookiedate(DateTime t) { return format_date(t, '-'); }

// Truncates to whole seconds so the result fits DateTime.
DateTime now_seconds() { return floor<seconds>(system_clock::now()); }
