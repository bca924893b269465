/*
 * Tests FileStore, which keeps one Session in a JSON file. Load, Save and Update are checked for a
 * missing file, owner-only permissions, undecodable content, a callback that fails, and threads
 * updating at once. Update runs a callback on the loaded session and writes back what it returns.
 * When it fails, the file must keep its old bytes.
 */
#include "auth/file_store.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel::auth {
namespace {

using ::testing::UnorderedElementsAreArray;

// The smallest session that has an access token, used as the starting state.
Session LoggedIn() {
  Session s;
  s.AccessToken = "a";
  return s;
}

TEST(AuthFileStore, MissingFileReadsEmptyAndIsNotCreated) {
  testing::TempDir dir;
  FileStore store(dir.Sub("session.json"));
  auto s = store.Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Session{});
  struct stat st;
  // stat failing shows that Load did not create the file.
  EXPECT_NE(stat(store.Path().c_str(), &st), 0);
}

TEST(AuthFileStore, SavesOwnerOnlyAndReadsBack) {
  testing::TempDir dir;
  FileStore store(dir.Sub("session.json"));
  Session s;
  s.AccessToken = "a";
  s.RefreshToken = "r";
  s.UserID = "1";
  s.BrowserTokens = {"b"};
  ASSERT_TRUE(store.Save(s));
  struct stat st;
  ASSERT_EQ(stat(store.Path().c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.Load().value(), s);
  // The stored text has no trailing newline.
  EXPECT_FALSE(dir.ReadFile("session.json").ends_with("\n"));
}

TEST(AuthFileStore, UndecodableFileIsAnError) {
  testing::TempDir dir;
  dir.WriteFile("session.json", "{not json");
  FileStore store(dir.Sub("session.json"));
  EXPECT_FALSE(store.Load());
  // Update has to fail on a file it cannot decode, even with a callback that would return the
  // session as it is. The garbage stays on disk.
  auto updated = store.Update([](Session s) -> Result<Session> { return s; });
  EXPECT_FALSE(updated);
  EXPECT_EQ(dir.ReadFile("session.json"), "{not json");
}

TEST(AuthFileStore, FailedChangeLeavesFileAsItWas) {
  testing::TempDir dir;
  FileStore store(dir.Sub("session.json"));
  ASSERT_TRUE(store.Save(LoggedIn()));
  const std::string before = dir.ReadFile("session.json");
  auto updated = store.Update([](Session) -> Result<Session> { return Fail("refused"); });
  ASSERT_FALSE(updated);
  // The callback's error comes back with its message unchanged, and nothing is written.
  EXPECT_EQ(updated.error().message(), "refused");
  EXPECT_EQ(dir.ReadFile("session.json"), before);
}

// Two browsers logging in at once must both keep their token: every
// read-change-write of the file is one step.
TEST(AuthFileStore, ConcurrentUpdatesLoseNothing) {
  testing::TempDir dir;
  FileStore store(dir.Sub("session.json"));
  ASSERT_TRUE(store.Save(LoggedIn()));
  std::vector<std::string> want;
  std::vector<std::thread> threads;
  // Exactly kMaxBrowserTokens distinct tokens are appended, so none is evicted. All of them
  // survive only if each read-change-write runs without another one interleaving.
  for (std::size_t i = 0; i < kMaxBrowserTokens; ++i) {
    want.push_back("browser-" + std::to_string(i));
    // The token is copied into the lambda because `want` may reallocate while the threads run.
    threads.emplace_back([&store, token = want.back()] {
      auto st = store.Update([&](Session s) -> Result<Session> {
        s.BrowserTokens = appendBrowserToken(s.BrowserTokens, token);
        return s;
      });
      EXPECT_TRUE(st);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(store.Load().value().BrowserTokens, UnorderedElementsAreArray(want));
}

}  // namespace
}  // namespace nimbrel::auth
