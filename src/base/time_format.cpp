/*
 * Writes and reads the service's timestamp texts. Split breaks a SysTime into calendar fields with
 * gmtime_r or localtime_r plus the nanoseconds; Format, LogStamp and CompactStamp print those
 * fields, and ParseRFC3339 reads RFC 3339 text back with the Digits and Expect cursor helpers and
 * chrono calendar types. The zero time is special-cased both ways so SysTime{} round-trips as
 * kZeroTime.
 */
#include "base/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace nimbrel::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Unix seconds of kZeroTime, and the open range of Unix seconds that a
// nanosecond SysTime holds.
constexpr seconds kZeroTimeUnix{-62135596800};
// One second inside the representable range, so that adding up to a second of nanoseconds at parse
// time cannot overflow.
constexpr seconds kMaxUnix{std::chrono::duration_cast<seconds>(SysTime::duration::max()).count() - 1};
constexpr seconds kMinUnix{-kMaxUnix};

// Calendar fields of `t` in the local zone (or UTC) plus the sub-second part.
struct Broken {
  std::tm tm{};
  long nanos = 0;
};

Broken Split(SysTime t, bool utc) {
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not truncation, keeps nanos non-negative before the epoch: -1.5 s gives secs -2 and
  // nanos 500000000.
  auto secs = std::chrono::floor<seconds>(ns);
  Broken b;
  b.nanos = static_cast<long>((ns - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
  }
  return b;
}

std::string Format(SysTime t, bool utc, bool with_fraction) {
  // Without this, SysTime{} would print as the Unix epoch.
  if (IsZero(t)) return kZeroTime;
  Broken b = Split(t, utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.tm.tm_year + 1900,
                                b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min,
                                b.tm.tm_sec);
  if (with_fraction && b.nanos != 0) {
    std::string frac = fmt::format("{:09}", b.nanos);
    // Trims trailing zeros: 500000000 becomes "5"; nanos != 0 guarantees a non-zero digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // tm_gmtoff is seconds east of UTC: 28800 gives 480 minutes, written "+08:00"; seconds below a
  // whole minute are dropped.
  long offset = utc ? 0 : b.tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// Reads exactly `n` digits at `pos`; false when they are not all digits.
bool Digits(const std::string& s, size_t& pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  *out = v;
  return true;
}

bool Expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string RFC3339Nano(SysTime t, bool utc) { return Format(t, utc, true); }

std::string RFC3339(SysTime t, bool utc) { return Format(t, utc, false); }

std::string LogStamp(SysTime t) {
  Broken b = Split(t, false);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

std::string CompactStamp(SysTime t) {
  Broken b = Split(t, false);
  // Unlike RFC3339, the fraction is always nine digits, zeros included, and the zero time gets no
  // special case.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:09}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.nanos);
}

bool ParseRFC3339(const std::string& text, SysTime* out) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, &year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, &month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, &day) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, &hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, &second)) {
    return false;
  }
  long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Digits past the ninth are read but ignored, which truncates to nanoseconds.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (pos == start) return false;
    // Scales short fractions: ".5" gives 5, then times 10 eight more times, 500000000.
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  long offset = 0;
  if (Expect(text, pos, 'Z')) {
    // UTC
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!Digits(text, pos, 2, &oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, &om) ||
        oh > 23 || om > 59) {
      return false;
    }
    offset = sign * (oh * 3600L + om * 60L);
  } else {
    return false;
  }
  if (pos != text.size()) return false;

  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() checks the day against the month, so 2023-02-29 fails; second 60 is rejected too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return false;
  seconds secs = sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) +
                 seconds(second) - seconds(offset);
  // Compared after the offset, so "0001-01-01T08:00:00+08:00" also gives SysTime{}; the zero time
  // lies below kMinUnix and would otherwise fail the range check.
  if (secs == kZeroTimeUnix && nanos == 0) {
    *out = SysTime{};
    return true;
  }
  if (secs <= kMinUnix || secs >= kMaxUnix) return false;
  *out = SysTime(duration_cast<nanoseconds>(secs) + nanoseconds(nanos));
  return true;
}

}  // namespace nimbrel::timefmt
