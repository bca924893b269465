/*
 * Tests WriteFileAtomic, ReadFile and MkdirAll. The checks cover exact file modes under a
 * restrictive umask, replacing a file without leaving a temporary behind, and error messages of
 * the form "<op> <path>: <reason>". EntriesIn counts what sits in the test directory to show that
 * no temporary file is left. ScopedUmask fixes the process umask so mode checks do not depend on
 * the environment.
 */
#include "base/atomic_file.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Returns permission, setuid, setgid and sticky bits. A failed stat is recorded as a test failure.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the entries directly in `dir`, used to prove that no stray temporary file remains.
size_t EntriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Sets the process umask for the lifetime of the object.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, WritesWithExactModeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // A umask of 077 would strip 0644 down to 0600 at creation, so getting 0644 shows the mode is
  // applied explicitly.
  ScopedUmask umask(077);
  const std::string target = dir.Sub("tasks.json");
  // Twelve bytes with an embedded NUL check that the write is binary-safe and not cut at the first
  // zero.
  const std::string data("line\n\0binary", 12);

  ASSERT_TRUE(WriteFileAtomic(target, data, 0644).has_value());
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ReadFile(target).value(), data);

  // Replacing takes the new content and the new mode; nothing else remains.
  ASSERT_TRUE(WriteFileAtomic(target, "{}", 0600).has_value());
  EXPECT_EQ(ReadFile(target).value(), "{}");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicFile, FailuresNameThePathAndKeepTheOldFile) {
  testing::TempDir dir;
  const std::string missing = dir.Sub("nope/config.yaml");
  auto st = WriteFileAtomic(missing, "x", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");

  // A directory in the way: the rename fails and the temporary file goes.
  fs::create_directory(dir.Sub("busy"));
  dir.WriteFile("busy/keep", "old");
  // The target is an existing directory, so the final rename fails. The error starts with "rename
  // ", only "busy" remains in the test directory, and its contents are untouched.
  st = WriteFileAtomic(dir.Sub("busy"), "new", 0644);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  EXPECT_EQ(dir.ReadFile("busy/keep"), "old");
}

TEST(AtomicFile, ReadFileErrors) {
  testing::TempDir dir;
  auto missing = ReadFile(dir.Sub("session.json"));
  ASSERT_FALSE(missing.has_value());
  // A missing file is reported with the kNotFound kind, so callers can tell it apart from other
  // failures.
  EXPECT_TRUE(missing.error().is(Error::Kind::kNotFound));
  EXPECT_EQ(missing.error().message(), "open " + dir.Sub("session.json") + ": no such file or directory");

  auto is_dir = ReadFile(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  // A directory opens but cannot be read, so the error is a read error and not kNotFound.
  EXPECT_FALSE(is_dir.error().is(Error::Kind::kNotFound));
  EXPECT_EQ(is_dir.error().message(), "read " + dir.path() + ": is a directory");

  EXPECT_EQ(ReadFile(dir.Sub("")).error().message(), "read " + dir.Sub("") + ": is a directory");
}

TEST(AtomicFile, MkdirAllCreatesMissingAncestors) {
  testing::TempDir dir;
  // A umask of 022 leaves 0755 intact, so the created ancestors must carry exactly 0755.
  ScopedUmask umask(022);
  const std::string deep = dir.Sub("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(dir.Sub("a/b")), 0755u);
  EXPECT_TRUE(MkdirAll(deep, 0755).has_value()) << "existing directory is fine";
  // Doubled slashes and "." parts are accepted, and an existing directory is not an error.
  EXPECT_TRUE(MkdirAll(dir.Sub("a//b/./d"), 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir.Sub("a/b/d")));

  dir.WriteFile("file", "x");
  auto onto_file = MkdirAll(dir.Sub("file"), 0755);
  ASSERT_FALSE(onto_file.has_value());
  EXPECT_EQ(onto_file.error().message(), "mkdir " + dir.Sub("file") + ": not a directory");
  auto under_file = MkdirAll(dir.Sub("file/sub/x"), 0755);
  ASSERT_FALSE(under_file.has_value());
  // For a path below a regular file, the error names that file, not the full requested path.
  EXPECT_EQ(under_file.error().message(), "mkdir " + dir.Sub("file") + ": not a directory");
}

}  // namespace
}  // namespace nimbrel
