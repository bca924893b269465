/*
 * Tests the local filesystem handlers for roots, listing and directory creation, plus the path
 * guard helpers. Each handler is called directly with a Dependencies whose resolver covers a
 * temporary tree. SetUp builds the tree and the resolver before every test, and Call wraps one
 * handler invocation. Tests that reset the resolver check the answers given when it is not
 * configured.
 */
#include "httpapi/localfs_handlers.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpapi/local_path_guards.h"
#include "localfs/resolver.h"
#include "support/response_recorder.h"
#include "support/temp_dir.h"

namespace nimbrel::httpapi {
namespace {

namespace fs = std::filesystem;
using testing::ResponseRecorder;
using ::testing::ElementsAre;

// A missing name becomes "" instead of throwing.
std::vector<std::string> Names(const Json& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.value("name", ""));
  return names;
}

// A storage root <T>/mnt holding b.txt, A.txt, z/, B/ and link -> z, and a
// configured root that does not exist.
class LocalFSHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves any symlinks in the temporary path, so expected paths match the real
    // paths the handlers report.
    t_ = fs::canonical(tmp_.path()).string();
    tmp_.WriteFile("mnt/b.txt", "bbb");
    tmp_.WriteFile("mnt/A.txt", "a");
    // A sibling of mnt, outside every configured root, used by the refusal cases.
    tmp_.WriteFile("outside/secret", "s");
    fs::create_directories(T("/mnt/z"));
    fs::create_directories(T("/mnt/B"));
    // The relative target "z" resolves inside mnt.
    fs::create_directory_symlink("z", T("/mnt/link"));
    // One existing and one missing root, to show which roots get listed.
    deps_.LocalFS = localfs::NewResolver({T("/mnt"), T("/missing")});
  }

  std::string T(const std::string& rel) const { return t_ + rel; }

  // Handlers are called without a router, so the method checks seen here are the handlers' own.
  ResponseRecorder Call(void (*handler)(net::ResponseWriter&, net::Request&, const Dependencies&),
                        const std::string& method, const std::string& target, const std::string& body = "") {
    ResponseRecorder rec;
    net::Request r = net::Request::Make(method, target, body);
    handler(rec, r, deps_);
    return rec;
  }

  ResponseRecorder List(const std::string& query) {
    return Call(handleLocalFSList, "GET", "/api/v1/localfs/list" + query);
  }

  ResponseRecorder CreateDirectory(const std::string& body) {
    return Call(handleLocalFSCreateDirectory, "POST", "/api/v1/localfs/directory", body);
  }

  // WriteJSON escapes the path, so any temporary path yields valid JSON.
  static std::string BodyWithPath(const std::string& p) { return WriteJSON(Json{{"path", p}}); }

  // The directory's mtime is read at call time, and directories are reported with size 0.
  Json RootEntry() const {
    struct stat st;
    ::stat(T("/mnt").c_str(), &st);
    return Json{{"path", T("/mnt")}, {"name", "mnt"}, {"is_dir", true}, {"size", 0},
                {"modified", st.st_mtim.tv_sec}};
  }

  testing::TempDir tmp_;
  std::string t_;
  Dependencies deps_;
};

TEST_F(LocalFSHandlersTest, RootsListVisibleAndConfigured) {
  auto rec = Call(handleLocalFSRoots, "GET", "/api/v1/localfs/roots");
  EXPECT_EQ(rec.status(), 200);
  // configured_roots holds both roots, /missing before /mnt, while items holds only the root that
  // exists.
  EXPECT_EQ(rec.json(), (Json{{"configured_roots", {T("/missing"), T("/mnt")}}, {"items", {RootEntry()}}}));
  // Entries keep their record order.
  EXPECT_THAT(rec.body(), ::testing::HasSubstr("{\"path\":\"" + T("/mnt") +
                                               "\",\"name\":\"mnt\",\"is_dir\":true,\"size\":0,\"modified\":"));
}

// Blank, whitespace and "/" all list the roots, and files_only has no effect there.
TEST_F(LocalFSHandlersTest, BlankOrSlashPathListsTheRoots) {
  for (const std::string query : {"", "?path=", "?path=%20%20", "?path=/&files_only=1"}) {
    auto rec = List(query);
    EXPECT_EQ(rec.status(), 200) << query;
    EXPECT_EQ(rec.json(), (Json{{"items", {RootEntry()}}, {"path", "/"}})) << query;
  }
  deps_.LocalFS.reset();
  // Without a resolver, the roots listing is empty rather than an error.
  EXPECT_EQ(List("?path=/").body(), "{\"items\":[],\"path\":\"/\"}\n");
}

TEST_F(LocalFSHandlersTest, ListsDirectoriesFirstInByteOrder) {
  // "B/.." is cleaned, so the answer's path is the root itself.
  auto rec = List("?path=" + T("/mnt/B/.."));
  ASSERT_EQ(rec.status(), 200) << rec.body();
  const Json body = rec.json();
  EXPECT_EQ(body["path"], T("/mnt"));
  // Directories come first, then files, each in byte order, so uppercase names sort before
  // lowercase ones.
  EXPECT_THAT(Names(body["items"]), ElementsAre("B", "z", "A.txt", "b.txt", "link"));

  struct stat st;
  ::lstat(T("/mnt/link").c_str(), &st);
  // lstat describes the link itself: it is not a directory, and its size is 1, the length of its
  // target "z".
  EXPECT_EQ(body["items"][4], (Json{{"path", T("/mnt/link")}, {"name", "link"}, {"is_dir", false},
                                    {"size", 1}, {"modified", st.st_mtim.tv_sec}}));
  EXPECT_EQ(body["items"][3]["size"], 3);
}

TEST_F(LocalFSHandlersTest, FiltersOnlyOnExactlyOne) {
  struct Case {
    std::string flags;
    std::vector<std::string> want;
  };
  // Only the exact value "1" turns a filter on, so "true" lists everything; both filters together
  // leave nothing.
  const Case cases[] = {
      {"&files_only=1", {"A.txt", "b.txt", "link"}},
      {"&files_only=true", {"B", "z", "A.txt", "b.txt", "link"}},
      {"&dirs_only=1", {"B", "z"}},
      {"&dirs_only=1&files_only=1", {}},
  };
  for (const auto& c : cases) {
    auto rec = List("?path=" + T("/mnt") + c.flags);
    EXPECT_EQ(rec.status(), 200) << c.flags;
    EXPECT_EQ(Names(rec.json()["items"]), c.want) << c.flags;
  }
  // An empty result is written as an empty array.
  EXPECT_THAT(List("?path=" + T("/mnt") + "&dirs_only=1&files_only=1").body(),
              ::testing::HasSubstr("\"items\":[]"));
}

TEST_F(LocalFSHandlersTest, ListErrors) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"mnt", 400, "path must be absolute"},
      {T("/outside"), 400, "path is not allowed"},
      {T("/mnt/../outside"), 400, "path is not allowed"},
      {T("/mnt/nope"), 400, "stat " + T("/mnt/nope") + ": no such file or directory"},
      {T("/mnt/A.txt"), 400, "path must be a directory"},
  };
  for (const auto& c : cases) {
    auto rec = List("?path=" + c.path);
    EXPECT_EQ(rec.status(), c.status) << c.path;
    EXPECT_EQ(rec.json(), (Json{{"error", c.error}})) << c.path;
  }
  deps_.LocalFS.reset();
  auto rec = List("?path=" + T("/mnt"));
  // Unlike the roots listing, listing a real path without a resolver answers 503.
  EXPECT_EQ(rec.status(), 503);
  EXPECT_EQ(rec.json(), (Json{{"error", "local filesystem resolver is not configured"}}));
}

TEST_F(LocalFSHandlersTest, CreatesMissingLevels) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second finds it existing
    // Surrounding spaces are trimmed and missing levels are created. The second call, finding the
    // directory already there, still answers created.
    auto rec = CreateDirectory(BodyWithPath(" " + T("/mnt/z/new/deeper") + " "));
    EXPECT_EQ(rec.status(), 200) << rec.body();
    EXPECT_EQ(rec.body(), WriteJSON(OrderedJson{{"path", T("/mnt/z/new/deeper")}, {"status", "created"}}));
  }
  EXPECT_TRUE(fs::is_directory(T("/mnt/z/new/deeper")));
  // Created levels are not writable by others.
  EXPECT_EQ(fs::status(T("/mnt/z/new")).permissions() & fs::perms::others_write, fs::perms::none);

  // Through a link inside the root, the real path is created and reported.
  auto rec = CreateDirectory(BodyWithPath(T("/mnt/link/via")));
  EXPECT_EQ(rec.json()["path"], T("/mnt/z/via"));
}

TEST_F(LocalFSHandlersTest, CreateDirectoryErrors) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" when only the status matters (decoder texts)
  };
  const Case cases[] = {
      {"{", 400, ""},
      {"{\"path\": 5}", 400, ""},
      {"{}", 400, "path is required"},
      {BodyWithPath(T("/outside/x")), 400, "path is not allowed"},
      {BodyWithPath(T("/mnt/../outside/x")), 400, "path is not allowed"},
      {BodyWithPath(T("/mnt/A.txt")), 502, "mkdir " + T("/mnt/A.txt") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto rec = CreateDirectory(c.body);
    EXPECT_EQ(rec.status(), c.status) << c.body;
    EXPECT_TRUE(rec.json().contains("error")) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(rec.json()["error"], c.error) << c.body;
    }
  }
  // The refused requests created nothing outside the roots.
  EXPECT_FALSE(fs::exists(T("/outside/x")));

  deps_.LocalFS.reset();
  auto rec = CreateDirectory(BodyWithPath(T("/mnt/x")));
  // Creation answers 400 without a resolver, where listing answered 503.
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.json(), (Json{{"error", "local filesystem resolver is not configured"}}));
}

TEST_F(LocalFSHandlersTest, WrongMethodsAreRefused) {
  EXPECT_EQ(Call(handleLocalFSRoots, "POST", "/api/v1/localfs/roots").status(), 405);
  EXPECT_EQ(Call(handleLocalFSList, "DELETE", "/api/v1/localfs/list?path=/").status(), 405);
  auto rec = Call(handleLocalFSCreateDirectory, "GET", "/api/v1/localfs/directory");
  EXPECT_EQ(rec.status(), 405);
  EXPECT_EQ(rec.json(), (Json{{"error", "method not allowed"}}));
}

TEST(LocalPathGuardsTest, RejectMntDownloadTarget) {
  // /mnt itself is refused after trimming and cleaning. Blank values, directories below it,
  // "/mntx" and relative paths pass.
  for (const std::string refused : {"/mnt", " /mnt/ ", "/mnt/sda1/..", "//mnt/."}) {
    auto st = rejectMntDownloadTarget(refused);
    ASSERT_FALSE(st.has_value()) << refused;
    EXPECT_EQ(st.error().message(), "target_path must be a mounted storage directory under /mnt");
  }
  for (const std::string passed : {"", "  ", "/mnt/sda1", "/mntx", "mnt"}) {
    EXPECT_TRUE(rejectMntDownloadTarget(passed).has_value()) << passed;
  }
}

TEST(LocalPathGuardsTest, GuardsNeedAResolver) {
  Dependencies deps;
  EXPECT_EQ(guardLocalPathForRead(deps, "/mnt").error().message(), "local filesystem resolver is not configured");
  EXPECT_EQ(guardLocalPathForWrite(deps, "/mnt").error().message(), "local filesystem resolver is not configured");
}

// Directly under /mnt, with or without a trailing slash, entries on the parent's device are
// hidden; under any other parent every entry is shown.
TEST(LocalPathGuardsTest, MntShowsOnlyOtherDevices) {
  struct stat parent {}, same {}, other {};
  parent.st_dev = same.st_dev = 1;
  other.st_dev = 2;
  EXPECT_FALSE(shouldIncludeLocalEntry("/mnt", parent, same));
  EXPECT_FALSE(shouldIncludeLocalEntry("/mnt/", parent, same));
  EXPECT_TRUE(shouldIncludeLocalEntry("/mnt", parent, other));
  EXPECT_TRUE(shouldIncludeLocalEntry("/mnt/sda1", parent, same));
  EXPECT_TRUE(shouldIncludeLocalEntry("/srv", parent, same));
}

}  // namespace
}  // namespace nimbrel::httpapi
