// Quoting, time stamps, JSON writing and log lines.
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time_format.h"

namespace nimbrel {
namespace {

using namespace std::chrono;
using timefmt::SysTime;

TEST(Quote, EscapesLikeGoPercentQ) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 文件.txt", R"("中文 文件.txt")"},
      {"\u263a \U0001F600 \uFFFD", "\"\u263a \U0001F600 \uFFFD\""},
      // Non-printable runes: C1 control, spaces other than U+0020, format
      // characters, unassigned and private-use code points.
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u200d\ufeff", R"("\u200d\ufeff")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"\ue000", R"("\ue000")"},
      // Invalid UTF-8: stray, truncated, overlong and surrogate sequences.
      {"abc\xff" "def", R"("abc\xffdef")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// Runs a test body with TZ set to a POSIX zone rule (no zone files needed).
class LocalZone : public ::testing::Test {
 protected:
  // tzset makes the C library read the new TZ at once, so later local-time conversions use it.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // The previous TZ is saved so TearDown can restore it, or unset it if there was none.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// 2024-04-01T00:00:00Z plus `ns` nanoseconds.
SysTime At(long long ns) { return SysTime(seconds(1711929600) + nanoseconds(ns)); }

using TimeFormat = LocalZone;

// In POSIX rules "CST-8" means eight hours east of UTC, so midnight UTC becomes 08:00+08:00.
TEST_F(TimeFormat, RFC3339WithLocalOffsetAndTrimmedFraction) {
  SetZone("CST-8");
  // Trailing zeros of the fraction are trimmed: 500000000 ns is written as ".5", and a zero
  // fraction is left out.
  EXPECT_EQ(timefmt::RFC3339Nano(At(500'000'000)), "2024-04-01T08:00:00.5+08:00");
  EXPECT_EQ(timefmt::RFC3339Nano(At(123'456'789)), "2024-04-01T08:00:00.123456789+08:00");
  EXPECT_EQ(timefmt::RFC3339Nano(At(1'000)), "2024-04-01T08:00:00.000001+08:00");
  EXPECT_EQ(timefmt::RFC3339Nano(At(0)), "2024-04-01T08:00:00+08:00");
  // RFC3339 drops the fraction without rounding, so .999999999 still shows second :00.
  EXPECT_EQ(timefmt::RFC3339(At(999'999'999)), "2024-04-01T08:00:00+08:00");
  // The second argument forces UTC output with a "Z" suffix.
  EXPECT_EQ(timefmt::RFC3339Nano(At(500'000'000), true), "2024-04-01T00:00:00.5Z");
  EXPECT_EQ(timefmt::RFC3339(At(0), true), "2024-04-01T00:00:00Z");
  EXPECT_EQ(timefmt::LogStamp(At(999'999'999)), "2024/04/01 08:00:00");
  // CompactStamp always writes all nine fraction digits untrimmed, with no separators.
  EXPECT_EQ(timefmt::CompactStamp(At(5)), "20240401080000.000000005");

  // "+3:30" is west of UTC, so midnight UTC becomes 20:30 the day before, written with offset
  // -03:30.
  SetZone("XST+3:30");
  EXPECT_EQ(timefmt::RFC3339(At(0)), "2024-03-31T20:30:00-03:30");
  SetZone("UTC0");
  // A zero offset is written as "Z", not "+00:00".
  EXPECT_EQ(timefmt::RFC3339(At(0)), "2024-04-01T00:00:00Z");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(timefmt::RFC3339Nano(SysTime(-milliseconds(500))), "1969-12-31T23:59:59.5Z");
}

TEST_F(TimeFormat, ZeroTimeIsWrittenAndReadAsGoZeroTime) {
  SetZone("CST-8");
  // The default SysTime (the epoch) is written as the year-1 zero time, in UTC even when the local
  // zone is +08:00.
  EXPECT_EQ(timefmt::RFC3339Nano(SysTime{}), timefmt::kZeroTime);
  EXPECT_EQ(timefmt::RFC3339(SysTime{}), "0001-01-01T00:00:00Z");
  SysTime t = At(1);
  // Parsing the zero-time text maps back to the value IsZero accepts, so the zero time
  // round-trips.
  ASSERT_TRUE(timefmt::ParseRFC3339(timefmt::kZeroTime, &t));
  EXPECT_TRUE(timefmt::IsZero(t));
}

TEST_F(TimeFormat, ParseAcceptsRFC3339AndRejectsTheRest) {
  SetZone("CST-8");
  struct Good {
    std::string text;
    SysTime want;
  };
  // The 20:30-03:30 case lands on At(1) after the offset is applied. The ten-digit fraction keeps
  // only its first nine digits, giving 123456789 ns.
  const Good good[] = {
      {"2024-04-01T08:00:00.5+08:00", At(500'000'000)},
      {"2024-04-01T00:00:00Z", At(0)},
      {"2024-03-31T20:30:00.000000001-03:30", At(1)},
      {"2024-04-01T00:00:00.1234567891Z", At(123'456'789)},
  };
  for (const auto& g : good) {
    SysTime got;
    ASSERT_TRUE(timefmt::ParseRFC3339(g.text, &got)) << g.text;
    EXPECT_EQ(got, g.want) << g.text;
    // Writing the parsed value with RFC3339Nano and parsing it again must give the same instant.
    EXPECT_TRUE(timefmt::ParseRFC3339(timefmt::RFC3339Nano(got), &got));
    EXPECT_EQ(got, g.want) << "round trip of " << g.text;
  }
  // Rejected inputs: a date alone, a space separator, no zone, a lowercase "z", an empty fraction,
  // an offset without a colon, trailing text, an impossible day, hour 24, minute 60 and second 60.
  const std::string bad[] = {
      "",
      "2024-04-01",
      "2024-04-01 08:00:00Z",
      "2024-04-01T08:00:00",
      "2024-04-01T08:00:00z",
      "2024-04-01T08:00:00.Z",
      "2024-04-01T08:00:00+0800",
      "2024-04-01T08:00:00Z ",
      "2024-02-30T00:00:00Z",
      "2024-04-01T24:00:00Z",
      "2024-04-01T23:60:00Z",
      "2024-04-01T23:00:60Z",
      "9999-12-31T23:59:59Z",  // beyond what a nanosecond clock holds
  };
  for (const auto& b : bad) {
    SysTime got;
    EXPECT_FALSE(timefmt::ParseRFC3339(b, &got)) << b;
  }
}

TEST(Json, WriteEscapesHTMLKeepsUTF8AndEndsWithNewline) {
  Json doc = {{"b", 1}, {"a", "<x> & \u4e2d\u6587"}, {"ctl", "\x01\n\u2028"}};
  EXPECT_EQ(WriteJSON(doc),
            "{\"a\":\"\\u003cx\\u003e \\u0026 \u4e2d\u6587\",\"b\":1,"
            "\"ctl\":\"\\u0001\\n\\u2028\"}\n");
  // Keys that themselves carry the characters are escaped too.
  EXPECT_EQ(WriteJSON(Json{{"<&>", nullptr}}), "{\"\\u003c\\u0026\\u003e\":null}\n");
  // An invalid UTF-8 byte in a string is written as U+FFFD.
  EXPECT_EQ(WriteJSON(Json("a\xff" "b")), "\"a\uFFFDb\"\n");
}

TEST(Json, OrderedKeepsInsertionOrder) {
  OrderedJson rec;
  rec["name"] = "x";
  rec["id"] = 2;
  rec["empty"] = OrderedJson::object();
  rec["list"] = OrderedJson::array();
  // OrderedJson keeps insertion order, and empty object and array are written as {} and [].
  EXPECT_EQ(WriteJSON(rec), "{\"name\":\"x\",\"id\":2,\"empty\":{},\"list\":[]}\n");
  // WriteIndentedJSON uses two-space indentation with no trailing newline, and still escapes "<".
  EXPECT_EQ(WriteIndentedJSON(OrderedJson{{"b", {1, 2}}, {"a", "<"}}),
            "{\n  \"b\": [\n    1,\n    2\n  ],\n  \"a\": \"\\u003c\"\n}");
}

TEST(Json, LargeIntegersSurviveParseAndWrite) {
  // These values need 64-bit integers: INT64_MIN, 2^53+1 (not exact in a double) and UINT64_MAX.
  // They must be written back digit for digit.
  const std::string text =
      R"({"i":-9223372036854775808,"n":9007199254740993,"u":18446744073709551615})";
  auto parsed = ParseJSON(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(WriteJSON(*parsed), text + "\n");
  EXPECT_EQ((*parsed)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());

  // ParseOrderedJSON keeps the source key order, so "z" stays ahead of "a".
  auto ordered = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(WriteJSON(*ordered), "{\"z\":1,\"a\":2}\n");
}

TEST(Json, ParseErrorCarriesParserMessage) {
  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  // The parser's own text, with "parse error", is kept in the message. A trailing comma in an
  // array is rejected.
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("parse error"));
  EXPECT_FALSE(ParseOrderedJSON("[1,]").has_value());
}

TEST(Log, RedactSecretsHidesTokenValues) {
  struct Case {
    std::string_view in, want;
  };
  // Values after access_token= or refresh_token= in query form, and JSON string values of those
  // keys, become ***. The escaped quote inside "r\"1" is part of the value. Empty values, numeric
  // JSON values, longer key names and keys without a value are left unchanged.
  const Case cases[] = {
      {"GET /rest?access_token=abc.def&dir=%2F", "GET /rest?access_token=***&dir=%2F"},
      {"refresh_token=r1 access_token=a1", "refresh_token=*** access_token=***"},
      {R"(url "https://h/x?a=1&access_token=tok" failed)",
       R"(url "https://h/x?a=1&access_token=***" failed)"},
      {"access_token=", "access_token="},
      {"nothing secret here", "nothing secret here"},
      {"x?access_token=t1&access_token=t2", "x?access_token=***&access_token=***"},
      {R"({"access_token":"a.b","expires_in":2592000,"refresh_token" : "r\"1"})",
       R"({"access_token":"***","expires_in":2592000,"refresh_token" : "***"})"},
      {R"({"access_token": 12})", R"({"access_token": 12})"},
      {"access_token_x and \"refresh_token\" alone", "access_token_x and \"refresh_token\" alone"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::RedactSecrets(c.in), c.want);
}

TEST(Log, LineHasLocalStampAndRedactsAndEndsOnce) {
  ::testing::internal::CaptureStderr();
  // Printf fills "{}" placeholders. Each line gets a local "YYYY/MM/DD HH:MM:SS " stamp.
  log::Printf("nimbrel listening on {}", "0.0.0.0:10780");
  // The message already ends in a newline, and only one must appear. The token is redacted.
  log::Line("fetch ?access_token=secret failed\n");
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "nimbrel listening on 0\\.0\\.0\\.0:10780\n"
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "fetch \\?access_token=\\*\\*\\* failed\n"));
}

}  // namespace
}  // namespace nimbrel
