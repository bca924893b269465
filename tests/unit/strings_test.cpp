/*
 * Checks that TrimSpace strips ASCII and Unicode white space from both ends only, keeping inner
 * spaces and the zero-width space, which is not white space.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace nimbrel::strings {
namespace {

TEST(TrimSpace, DropsAsciiAndUnicodeSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  abc \n", "abc"},
      {"a b", "a b"},
      {"\u00a0\u3000名字\u2003", "名字"},
      {"x\u200b", "x\u200b"},  // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nimbrel::strings
