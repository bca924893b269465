#include "localfs/resolver.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel::localfs {
namespace {

namespace fs = std::filesystem;

using Roots = std::vector<std::string>;

TEST(ResolverRootsTest, NormalizesConfiguredRoots) {
  struct Case {
    Roots configured;
    Roots want;
  };
  const Case cases[] = {
      {{}, {"/mnt"}},
      {{"", "   ", "data/x"}, {"/mnt"}},
      {{" /mnt/sdb1/", "/mnt/sda1", "/mnt//sda1"}, {"/mnt/sda1", "/mnt/sdb1"}},
      {{"/srv/../mnt/./usb", "/a b "}, {"/a b", "/mnt/usb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolver(c.configured).roots(), c.want) << ::testing::PrintToString(c.configured);
  }
}

// A storage tree in a temporary directory:
//   mnt/sda1/{a.txt, sub/}           a root with a disk
//   mnt/sda1/in -> sub               link that stays inside
//   mnt/sda1/up -> ../sda1/sub       relative link climbing back in
//   mnt/sda1/out -> <T>/outside      link leading out of every root
//   mnt/sda1/dangling -> <T>/outside/new      missing target outside
//   mnt/sda1/dangling_in -> new_in            missing target inside
//   mnt/sda1/loop -> loop
//   linkroot -> shared               a root that is itself a link
//   shared/x/f, outside/secret, mntx/
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = fs::canonical(tmp_.path()).string();
    tmp_.WriteFile("mnt/sda1/a.txt", "a");
    tmp_.WriteFile("shared/x/f", "f");
    tmp_.WriteFile("outside/secret", "s");
    fs::create_directories(t_ + "/mnt/sda1/sub");
    fs::create_directories(t_ + "/mntx");
    fs::create_directory_symlink("sub", t_ + "/mnt/sda1/in");
    fs::create_directory_symlink("../sda1/sub", t_ + "/mnt/sda1/up");
    fs::create_directory_symlink(t_ + "/outside", t_ + "/mnt/sda1/out");
    fs::create_directory_symlink(t_ + "/outside/new", t_ + "/mnt/sda1/dangling");
    fs::create_directory_symlink("new_in", t_ + "/mnt/sda1/dangling_in");
    fs::create_symlink("loop", t_ + "/mnt/sda1/loop");
    fs::create_directory_symlink("shared", t_ + "/linkroot");
  }

  std::string T(const std::string& rel) const { return t_ + rel; }

  testing::TempDir tmp_;
  std::string t_;
};

TEST_F(ResolverTest, ResolvesOrRefuses) {
  Resolver r({T("/mnt"), T("/linkroot"), T("/missing")});
  struct Case {
    std::string path;
    bool must_exist;
    std::string want;       // resolved path on success
    std::string want_error; // exact error text otherwise
  };
  const Case cases[] = {
      {"", false, "", "path is required"},
      {" \t ", true, "", "path is required"},
      {"mnt/sda1", true, "", "path must be absolute"},
      {" " + T("/mnt/sda1/") + " ", true, T("/mnt/sda1"), ""},
      {T("/mnt"), true, T("/mnt"), ""},
      {T("/mnt/../outside/secret"), true, "", "path is not allowed"},
      {T("/mntx"), true, "", "path is not allowed"},
      {T("/mnt/sda1/../../mntx/new"), false, "", "path is not allowed"},
      {"/etc/passwd", true, "", "path is not allowed"},
      // Missing tails resolve below their nearest existing ancestor.
      {T("/mnt/sda1/a/b/c.txt"), false, T("/mnt/sda1/a/b/c.txt"), ""},
      {T("/mnt/sda1/a/b/c.txt"), true, "",
       "stat " + T("/mnt/sda1/a/b/c.txt") + ": no such file or directory"},
      {T("/mnt/sda1/in/new/deeper"), false, T("/mnt/sda1/sub/new/deeper"), ""},
      {T("/mnt/sda1/up"), true, T("/mnt/sda1/sub"), ""},
      {T("/mnt/sda1/dangling_in/x"), false, T("/mnt/sda1/new_in/x"), ""},
      // Links out of the roots are refused, whether their target exists or not.
      {T("/mnt/sda1/out/secret"), true, "", "path is not allowed"},
      {T("/mnt/sda1/out"), false, "", "path is not allowed"},
      {T("/mnt/sda1/dangling"), false, "", "path is not allowed"},
      {T("/mnt/sda1/dangling/x"), false, "", "path is not allowed"},
      // A root that is a link admits what lies below its target.
      {T("/linkroot/x/f"), true, T("/shared/x/f"), ""},
      {T("/linkroot/x/new"), false, T("/shared/x/new"), ""},
      {T("/shared/x/f"), true, T("/shared/x/f"), ""},
      // A configured root that does not exist yet.
      {T("/missing/new/dir"), false, T("/missing/new/dir"), ""},
      // File-system errors other than "does not exist" pass through.
      {T("/mnt/sda1/a.txt/x"), false, "", "lstat " + T("/mnt/sda1/a.txt/x") + ": not a directory"},
      {T("/mnt/sda1/loop/x"), false, "",
       "lstat " + T("/mnt/sda1/loop") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.must_exist ? " (must exist)" : ""));
    auto got = r.Resolve(c.path, c.must_exist);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(ResolverTest, MissingPathIsNotFoundKind) {
  Resolver r({T("/mnt")});
  auto got = r.Resolve(T("/mnt/nothing"), true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(Error::Kind::kNotFound));
}

TEST_F(ResolverTest, SlashRootAdmitsEveryPath) {
  Resolver r({"/"});
  EXPECT_EQ(r.Resolve(T("/outside/secret"), true).value_or(""), T("/outside/secret"));
  EXPECT_EQ(r.Resolve("/", true).value_or(""), "/");
}

TEST_F(ResolverTest, VisibleRootsKeepsExistingDirectoriesInOrder) {
  Resolver r({T("/mnt/sda1/a.txt"), T("/mnt"), T("/missing"), T("/linkroot")});
  EXPECT_EQ(r.roots(), (Roots{T("/linkroot"), T("/missing"), T("/mnt"), T("/mnt/sda1/a.txt")}));
  EXPECT_EQ(r.VisibleRoots(), (Roots{T("/linkroot"), T("/mnt")}));
}

}  // namespace
}  // namespace nimbrel::localfs
