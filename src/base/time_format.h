// Time stamps in the formats the service writes to its files and answers.
#pragma once

#include <chrono>
#include <string>

namespace nimbrel::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 with fractional seconds, trailing zeros dropped (no fraction when
// it is zero), local zone offset ("+08:00"), or "Z" when `utc` is set.
//   2024-04-01T08:00:00.5+08:00
std::string RFC3339Nano(SysTime t, bool utc = false);

// RFC 3339 with whole seconds: 2024-04-01T08:00:00+08:00.
std::string RFC3339(SysTime t, bool utc = false);

// The zero time ("never", an unset field) as written by the service. A
// default-constructed SysTime{} stands for it: RFC3339/RFC3339Nano write it
// as kZeroTime and ParseRFC3339 reads kZeroTime back as SysTime{}.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
inline bool IsZero(SysTime t) { return t == SysTime{}; }

// Local date and time as "YYYY/MM/DD HH:MM:SS" (the log line prefix).
std::string LogStamp(SysTime t);

// Local time as 14 digits, a dot and 9 digits of nanoseconds:
// "20240401080000.123456789" (sync task and share queue ids).
std::string CompactStamp(SysTime t);

// Parses RFC 3339 (with or without fraction, "Z" or an offset); false when
// the text is not such a time or lies outside what SysTime can hold (years
// 1678 to 2261), the zero time excepted.
bool ParseRFC3339(const std::string& text, SysTime* out);

}  // namespace nimbrel::timefmt
