/*
 * Converts between Unix seconds and HTTP date text. Formatting splits the seconds into a day
 * number and a second of the day, and std::chrono's civil calendar supplies the date and weekday.
 * Parsing tries the three layouts HTTP allows with sscanf and accepts one only when it used up the
 * whole text. All three layouts feed one converter that validates every field.
 */
#include "web/http_date.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace nimbrel::web {
namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month number 1-12 for a three-letter English name, 0 when unknown.
unsigned MonthNumber(const char* name) {
  // An unknown name returns 0, which makes the chrono month invalid, so ToUnix rejects the date.
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(name, kMonths[i]) == 0) return i + 1;
  }
  return 0;
}

std::optional<std::int64_t> ToUnix(int year, unsigned month, int day, int hour, int minute,
                                   int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // A second of 60 is admitted for leap seconds; it lands on the next minute's first second.
  if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return std::nullopt;
  }
  // Days since 1970-01-01: "Sun, 06 Nov 1994 08:49:37 GMT" is day 9075, and 9075*86400 + 31777 =
  // 784111777.
  const auto days = sys_days{date}.time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Floor division for negative inputs: -1 gives (-1-86399)/86400 = day -1 with rest 86399, which
  // is 1969-12-31 23:59:59. Plain division would give day 0 and a negative rest.
  const sys_days day{days{unix_seconds >= 0 ? unix_seconds / 86400
                                            : (unix_seconds - 86399) / 86400}};
  const std::int64_t rest = unix_seconds - day.time_since_epoch().count() * std::int64_t{86400};
  const year_month_day date{day};
  const weekday wd{day};
  // An IMF-fixdate with a four-digit year is 29 characters, well inside the buffer.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeekdays[wd.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return out;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
  // Text this long cannot be any of the three forms, so it is rejected before being copied.
  if (text.size() > 64) return std::nullopt;
  const std::string s(text);
  char weekday[16] = {};
  char month[4] = {};
  // %n stores the number of characters consumed without counting toward sscanf's result, hence the
  // test for 7. A form matches only when `used` equals the text length, so trailing characters
  // make it fail.
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;

  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", weekday, &day,
                  month, &year, &hour, &minute, &second, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    return ToUnix(year, MonthNumber(month), day, hour, minute, second);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (two-digit years are 19xx or 20xx).
  used = 0;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", weekday, &day,
                  month, &year, &hour, &minute, &second, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    // Years 00-69 become 20xx and 70-99 become 19xx, so "06-Nov-94" is 1994.
    return ToUnix(year < 70 ? 2000 + year : 1900 + year, MonthNumber(month), day, hour, minute,
                  second);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  used = 0;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month, &day,
                  &hour, &minute, &second, &year, &used) == 7 &&
      used == static_cast<int>(s.size())) {
    // The space in the format, together with %d skipping leading blanks, lets the padded day "Nov
    // 6" match.
    return ToUnix(year, MonthNumber(month), day, hour, minute, second);
  }
  return std::nullopt;
}

}  // namespace nimbrel::web
