// Local storage browsing over HTTP, against the built executable with a
// temporary tree as its only storage root.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::HttpResponse;
using testing::ServiceProcess;
using ::testing::ElementsAre;

// Parsing without exceptions means a non-JSON body yields a value that fails the comparisons
// instead of aborting the test.
Json BodyOf(const HttpResponse& res) {
  return Json::parse(res.body, nullptr, /*allow_exceptions=*/false);
}

// Missing keys give "", so the vector always has one entry per item and keeps the item order.
std::vector<std::string> Field(const Json& items, const char* key) {
  std::vector<std::string> values;
  for (const auto& item : items) values.push_back(item.value(key, ""));
  return values;
}

// <storage>/disk/{a.txt, sub/}, <storage>/escape -> <outside>; config.yaml
// names <storage> as the only root.
class LocalFSApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical paths resolve links in the temporary location, so the expected strings match the
    // resolved paths the service reports.
    storage_ = fs::canonical(storage_dir_.path()).string();
    outside_ = fs::canonical(outside_dir_.path()).string();
    storage_dir_.WriteFile("disk/a.txt", "hello");
    fs::create_directories(storage_ + "/disk/sub");
    // The link inside the root points at a directory outside it, used to check that links cannot
    // leave the root.
    fs::create_directory_symlink(outside_, storage_ + "/escape");
    // The root is written quoted as the only entry of `local_fs_roots`.
    data_.WriteFile("config.yaml", "local_fs_roots:\n  - \"" + storage_ + "\"\n");
  }

  // Starts the service with "BAIDU_NAS_USB_PATH" set to `usb_path`, or
  // unset.
  void StartService(std::optional<std::string> usb_path = std::nullopt) {
    // An empty optional removes the variable, so a value in the developer's shell cannot add a
    // root.
    testing::EnvChanges env = {{"BAIDU_NAS_USB_PATH", std::move(usb_path)}};
    auto svc = ServiceProcess::Start(NIMBREL_BINARY, {.data_dir = data_.path(), .env = env});
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
  }

  HttpResponse Get(const std::string& target) { return Fetch("GET", svc_->URL(target)); }

  HttpResponse CreateDirectory(const std::string& p) {
    return Fetch("POST", svc_->URL("/api/v1/localfs/directory"), WriteJSON(Json{{"path", p}}));
  }

  testing::TempDir data_, storage_dir_, outside_dir_;
  std::string storage_, outside_;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(LocalFSApiTest, BrowsesTheConfiguredRoot) {
  StartService();
  auto roots = Get("/api/v1/localfs/roots");
  ASSERT_EQ(roots.status, 200) << roots.body;
  EXPECT_EQ(roots.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The configured roots and the items of the roots answer both hold just the one storage path.
  EXPECT_EQ(BodyOf(roots)["configured_roots"], Json::array({storage_}));
  EXPECT_THAT(Field(BodyOf(roots)["items"], "path"), ElementsAre(storage_));

  // Listing "/" answers with the same items as the roots endpoint.
  auto top = Get("/api/v1/localfs/list?path=/");
  EXPECT_EQ(BodyOf(top)["items"], BodyOf(roots)["items"]);

  // The ".." is resolved, so "disk/sub/.." is answered as "disk" itself.
  auto disk = Get("/api/v1/localfs/list?path=" + storage_ + "/disk/sub/..");
  ASSERT_EQ(disk.status, 200) << disk.body;
  EXPECT_EQ(BodyOf(disk)["path"], storage_ + "/disk");
  // The directory comes before the file even though "a.txt" sorts first by name.
  EXPECT_THAT(Field(BodyOf(disk)["items"], "name"), ElementsAre("sub", "a.txt"));
  // Size 5 is the length of "hello" written in SetUp.
  EXPECT_EQ(BodyOf(disk)["items"][1]["size"], 5);
}

TEST_F(LocalFSApiTest, NothingOutsideTheRootIsListedOrCreated) {
  StartService();
  const std::string outside_name = fs::path(outside_).filename().string();
  // Three ways out of the root: the outside path itself, the link inside the root and a ".." climb
  // from the root.
  for (const std::string& p : {outside_, storage_ + "/escape", storage_ + "/../" + outside_name}) {
    auto res = Get("/api/v1/localfs/list?path=" + p);
    EXPECT_EQ(res.status, 400) << p;
    EXPECT_EQ(BodyOf(res), (Json{{"error", "path is not allowed"}})) << p;

    res = CreateDirectory(p + "/made");
    EXPECT_EQ(res.status, 400) << p;
    EXPECT_EQ(BodyOf(res), (Json{{"error", "path is not allowed"}})) << p;
  }
  // None of the refused create requests may have made a directory outside.
  EXPECT_FALSE(fs::exists(outside_ + "/made"));
}

TEST_F(LocalFSApiTest, CreatesDirectoriesBelowTheRoot) {
  StartService();
  // Two missing levels are created by one request, so parents need not exist first.
  auto res = CreateDirectory(storage_ + "/disk/new/deeper");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, WriteJSON(Json{{"path", storage_ + "/disk/new/deeper"}, {"status", "created"}}));
  EXPECT_TRUE(fs::is_directory(storage_ + "/disk/new/deeper"));

  auto listed = Get("/api/v1/localfs/list?dirs_only=1&path=" + storage_ + "/disk");
  // `dirs_only` leaves out "a.txt", keeping the new and the old directory.
  EXPECT_THAT(Field(BodyOf(listed)["items"], "name"), ElementsAre("new", "sub"));
}

TEST_F(LocalFSApiTest, UsbPathFromTheEnvironmentIsAnExtraRoot) {
  testing::TempDir usb;
  const std::string usb_root = fs::canonical(usb.path()).string();
  // The value has spaces around it and a trailing slash; the roots answer must still hold the bare
  // canonical path.
  StartService(" " + usb_root + "/ ");
  auto roots = BodyOf(Get("/api/v1/localfs/roots"));
  EXPECT_THAT(roots["configured_roots"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre(storage_, usb_root));
  // The extra root takes writes the same way as the configured one.
  EXPECT_EQ(CreateDirectory(usb_root + "/incoming").status, 200);
  EXPECT_TRUE(fs::is_directory(usb_root + "/incoming"));
}

}  // namespace
}  // namespace nimbrel
