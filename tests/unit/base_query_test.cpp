/*
 * Tests URL query helpers. Escape and Unescape handle components in form style, PathEscape handles
 * path segments, Encode builds a sorted query string, and Parse, Get and Has read one. Escaping
 * kAwkward and unescaping it again must return the original bytes.
 */
#include "base/query.h"

#include <gtest/gtest.h>

namespace nimbrel::query {
namespace {

// Every printable ASCII character that is not unreserved, plus a tab and a
// multi-byte rune.
constexpr std::string_view kAwkward = " ?&=#+%!<>#\"{}|\\^[]`\xE2\x98\xBA\t:/@$'()*,;";

TEST(Query, EscapeComponent) {
  // Only letters, digits and -_.~ stay as they are. A space becomes "+", and every other byte,
  // each byte of a multibyte rune included, becomes %XX with uppercase hex.
  EXPECT_EQ(Escape(""), "");
  EXPECT_EQ(Escape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(Escape("one two"), "one+two");
  EXPECT_EQ(Escape("10%"), "10%25");
  EXPECT_EQ(Escape("/apps/中"), "%2Fapps%2F%E4%B8%AD");
  EXPECT_EQ(Escape(kAwkward),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%"
            "27%28%29%2A%2C%3B");
}

TEST(Query, PathEscapeKeepsSegmentSafeReservedCharacters) {
  // In a path segment, "+", "&", "=", ":", "@" and "$" stay literal, while "/" and a space are
  // escaped (%2F, %20).
  EXPECT_EQ(PathEscape("abc+def"), "abc+def");
  EXPECT_EQ(PathEscape("a/b"), "a%2Fb");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(PathEscape(kAwkward),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%"
            "2A%2C%3B");
}

TEST(Query, UnescapeDecodesAndRejectsMalformedEscapes) {
  // "+" decodes to a space and hex digits may be lowercase ("%2f").
  EXPECT_EQ(Unescape("a+b%41%2f%E4%B8%AD").value(), "a bA/中");
  EXPECT_EQ(Unescape(Escape(kAwkward)).value(), kAwkward);

  struct Bad {
    std::string_view in, message;
  };
  // The error quotes at most three characters from the "%": "%zzzzz" reports "%zz", and a "%" cut
  // off at the end is quoted as far as it goes.
  const Bad bad[] = {
      {"%", R"(invalid URL escape "%")"},
      {"%a", R"(invalid URL escape "%a")"},
      {"%zzzzz", R"(invalid URL escape "%zz")"},
      {"123%45%6", R"(invalid URL escape "%6")"},
      {"%4g", R"(invalid URL escape "%4g")"},
  };
  for (const auto& b : bad) {
    auto got = Unescape(b.in);
    ASSERT_FALSE(got.has_value()) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(Query, EncodeSortsKeysStablyAndEscapes) {
  EXPECT_EQ(Encode({}), "");
  EXPECT_EQ(Encode({{"q", "puppies"}, {"oe", "fg"}}), "oe=fg&q=puppies");
  EXPECT_EQ(Encode({{"q", "dogs"}, {"q", "&"}, {"q", "7"}}), "q=dogs&q=%26&q=7");
  // Values of one key keep their order even when other keys sit between them.
  EXPECT_EQ(Encode({{"b", "1"}, {"a", "x"}, {"b", "0"}, {"B", "up"}}), "B=up&a=x&b=1&b=0");
  EXPECT_EQ(Encode({{"scope", "basic,netdisk"}, {"display", "page"}, {"a b", "c d"}}),
            "a+b=c+d&display=page&scope=basic%2Cnetdisk");
  // Sorting is on the raw key, so "access_token" sorts before "dir".
  EXPECT_EQ(Encode({{"dir", "/"}, {"access_token", "t"}, {"a", ""}}),
            "a=&access_token=t&dir=%2F");
}

TEST(Query, ParseKeepsOrderAndSkipsBadPairs) {
  Values want = {{"a", "1"}, {"b", "one two!"}, {"a", "2"}, {"flag", ""}, {"", "v"}};
  // Pair order is kept and empty segments are skipped. A bare key gets an empty value, and an
  // empty key is allowed.
  EXPECT_EQ(Parse("a=1&b=one+two%21&&a=2&flag&=v"), want);
  // A pair with a bad escape, or with ";" in it, is dropped whole, and the remaining pairs still
  // parse.
  EXPECT_EQ(Parse("x=%zz&y=1&z=1;w=2"), (Values{{"y", "1"}}));
  EXPECT_TRUE(Parse("").empty());

  Values v = Parse("code=abc&state=&code=def");
  // Get returns the first value for a key, or "" when the key is missing. Has tells a present
  // empty value from an absent key.
  EXPECT_EQ(Get(v, "code"), "abc");
  EXPECT_EQ(Get(v, "missing"), "");
  EXPECT_TRUE(Has(v, "state"));
  EXPECT_FALSE(Has(v, "missing"));
}

}  // namespace
}  // namespace nimbrel::query
