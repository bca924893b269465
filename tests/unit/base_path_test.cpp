/*
 * Table-driven tests for lexical path handling: Clean, Join, Base, Dir and Ext work on the text
 * alone and never touch the filesystem. Clean is the core; Join and Dir are expected to give
 * results that are already cleaned.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace nimbrel::path {
namespace {

// One input and its expected output, shared by all the tables here.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(Path, CleanMatchesLexicalRules) {
  // Clean turns empty into ".", merges slashes and drops "." parts. ".." removes the element
  // before it, stays at the front of a relative path, and is dropped at the root. For example,
  // "abc/def/../../../ghi/jkl/../../../mno": abc/def cancel, one ".." stays, ghi/jkl cancel,
  // another ".." stays, giving "../../mno".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"...", "..."},
      {".abc/..def", ".abc/..def"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../a", "/a"},
      {"/a/../../b/", "/b"},
      {"a/../..", ".."},
      {"../a/..", ".."},
      {"/中文/./目录/", "/中文/目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
}

TEST(Path, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  // Empty elements are skipped, and if all are empty the result is "" rather than "." from Clean.
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("/a", "b/../c"), "/a/c");
  EXPECT_EQ(Join("/a", "../../x"), "/x");
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("", "", "c"), "c");
  EXPECT_EQ(Join("", "", ""), "");
  EXPECT_EQ(Join("a", "..", ".."), "..");
  EXPECT_EQ(Join("/a", "..", ".."), "/");
}

TEST(Path, BaseDirExt) {
  const Case bases[] = {
      {"", "."},   {".", "."},     {"/.", "."},       {"/", "/"},         {"////", "/"},
      {"x/", "x"}, {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"/a/b/", "b"},
  };
  for (const auto& c : bases) EXPECT_EQ(Base(c.in), c.want) << "Base(\"" << c.in << "\")";

  // Dir takes everything before the last slash and cleans it, so "/a/../b/c" gives "/b" and "abc"
  // gives ".".
  const Case dirs[] = {
      {"", "."},       {".", "."},           {"/.", "/"},    {"/", "/"},
      {"////", "/"},   {"/foo", "/"},        {"x/", "x"},    {"abc", "."},
      {"abc/def", "abc"}, {"abc////def", "abc"}, {"a/b/c.x", "a/b"}, {"/a/../b/c", "/b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << "Dir(\"" << c.in << "\")";

  // Ext starts at the last dot of the final element only, so a dot in a directory name does not
  // count, and a trailing dot gives ".".
  const Case exts[] = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},
      {"a.dir/b.go", ".go"}, {"a.dir/", ""},     {"noext", ""}, {"file.", "."},
  };
  for (const auto& c : exts) EXPECT_EQ(Ext(c.in), c.want) << "Ext(\"" << c.in << "\")";
}

}  // namespace
}  // namespace nimbrel::path
