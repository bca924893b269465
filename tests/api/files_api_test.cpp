// The demo drive through every remote file endpoint, over HTTP, as the web
// UI uses it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace nimbrel::testing {
namespace {

// Content-Type every JSON answer of these endpoints is expected to carry, checked byte for byte.
constexpr char kJSONType[] = "application/json; charset=utf-8";

// Each test gets its own data directory and service process, so changes made by one test never
// reach another.
class FilesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both OAuth client variables are removed from the child's environment so the service runs on
    // its demo drive whatever the developer's shell sets.
    auto started = ServiceProcess::Start(NIMBREL_BINARY, {.data_dir = data_.path(),
                                                          .extra_args = {},
                                                          .env = {{"NIMBREL_CLIENT_ID", std::nullopt},
                                                                  {"NIMBREL_CLIENT_SECRET", std::nullopt}}});
    // A failed start aborts the test before `service_` is used, since every helper dereferences
    // it.
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  HttpResponse get(const std::string& target) { return Fetch("GET", service_->URL(target)); }
  HttpResponse post(const std::string& target, const std::string& body) {
    return Fetch("POST", service_->URL(target), body, {{"Content-Type", "application/json"}});
  }

  // The paths of a listing, in answer order.
  std::vector<std::string> listedPaths(const std::string& target) {
    auto res = get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    const Json body = Json::parse(res.body);
    for (const auto& item : body["items"]) out.push_back(item["path"]);
    return out;
  }

  TempDir data_;
  std::unique_ptr<ServiceProcess> service_;
};

// The whole answer is compared as exact text, so the key order, the meta defaults (page 1, size
// 50, sort by name ascending) and the trailing newline are all part of the contract.
TEST_F(FilesApiTest, ListingShowsTheDemoDrive) {
  auto res = get("/api/v1/files");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.headers.Get("Content-Type"), kJSONType);
  EXPECT_EQ(res.body,
            "{\"items\":[{\"fs_id\":2,\"path\":\"/照片\",\"name\":\"照片\",\"is_dir\":true,\"size\":0,"
            "\"modified\":1711958400},{\"fs_id\":1,\"path\":\"/示例文档.txt\",\"name\":\"示例文档.txt\","
            "\"is_dir\":false,\"size\":128,\"modified\":1711958400}],"
            "\"meta\":{\"page\":1,\"page_size\":50,\"total\":2,\"sort\":\"name\",\"order\":\"asc\"},"
            "\"path\":\"/\"}\n");

  // The demo drive lists every entry whatever the folder, including itself.
  res = get("/api/v1/files?path=%2F%E7%85%A7%E7%89%87");
  // The percent-encoded folder in the query must come back decoded in the answer's `path`, while
  // `total` stays 2 because the listing ignores the folder.
  ASSERT_EQ(res.status, 200);
  const Json body = Json::parse(res.body);
  EXPECT_EQ(body["path"], "/照片");
  EXPECT_EQ(body["meta"]["total"], 2);
}

TEST_F(FilesApiTest, SearchSortsAndPages) {
  // Page 2 with page_size 1 over a total of 2 holds exactly one item, and `meta` echoes every
  // paging and sorting parameter as given.
  auto res = get("/api/v1/files/search?key=%E7%A4%BA%E4%BE%8B&sort=size&order=desc&page=2&page_size=1");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json body = Json::parse(res.body);
  // Search answers have no `path` field, unlike listings.
  EXPECT_FALSE(body.contains("path"));
  ASSERT_EQ(body["items"].size(), 1u);
  EXPECT_EQ(body["items"][0]["path"], "/示例文档.txt");
  EXPECT_EQ(body["meta"], Json({{"page", 2}, {"page_size", 1}, {"total", 2}, {"sort", "size"}, {"order", "desc"}}));

  // Page 3 of size 1 starts past the two entries, so the items array is empty rather than an
  // error.
  res = get("/api/v1/files/search?page=3&page_size=1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body)["items"], Json::array());
}

TEST_F(FilesApiTest, ChangesReachTheDrive) {
  // Steps run in order and each depends on the last: the rename makes "/notes.txt", the move puts
  // it in the folder, the copy brings it back to the top.
  auto res = post("/api/v1/files/folder", R"({"parent_path":"/照片","name":"2024"})");
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.body, "{\"status\":\"created\"}\n");

  res = post("/api/v1/files/rename", R"({"path":"/示例文档.txt","new_name":"notes.txt"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"renamed\"}\n");

  res = post("/api/v1/files/move", R"({"path":"/notes.txt","destination_path":"/照片"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"moved\"}\n");

  res = post("/api/v1/files/copy", R"({"path":"/照片/notes.txt","destination_path":"/"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"copied\"}\n");

  // The expected order is the service's answer order, not a sorted one, so a change in how entries
  // are kept or listed shows up here.
  EXPECT_EQ(listedPaths("/api/v1/files"),
            (std::vector<std::string>{"/照片/2024", "/照片", "/notes.txt", "/照片/notes.txt"}));

  // Both `paths` and `path` are given, and the count of 3 shows the folder named in `path` is
  // deleted along with the two listed entries.
  res = post("/api/v1/files/delete", R"({"paths":["/照片/notes.txt","/照片/2024"],"path":"/照片"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"count\":3,\"status\":\"deleted\"}\n");
  EXPECT_EQ(listedPaths("/api/v1/files"), (std::vector<std::string>{"/notes.txt"}));
}

// The five change endpoints accept only POST; GET gets a JSON 405, and OPTIONS an empty 204.
TEST_F(FilesApiTest, WrongMethodsAnswer405AndOptions204) {
  for (const char* path : {"/api/v1/files/folder", "/api/v1/files/rename", "/api/v1/files/move",
                           "/api/v1/files/copy", "/api/v1/files/delete"}) {
    auto res = get(path);
    // The path is streamed into each message so a failure names the endpoint that broke.
    EXPECT_EQ(res.status, 405) << path;
    EXPECT_EQ(res.headers.Get("Content-Type"), kJSONType) << path;
    EXPECT_EQ(res.body, "{\"error\":\"method not allowed\"}\n") << path;

    res = Fetch("OPTIONS", service_->URL(path));
    EXPECT_EQ(res.status, 204) << path;
    EXPECT_EQ(res.body, "") << path;
  }
  // Listing and search take any method.
  EXPECT_EQ(post("/api/v1/files", "").status, 200);
  // DELETE on search still answers 200, like the POST on the listing above it.
  EXPECT_EQ(Fetch("DELETE", service_->URL("/api/v1/files/search")).status, 200);
}

TEST_F(FilesApiTest, BadBodiesAnswer400) {
  // One table covers undecodable bodies, wrong JSON types and missing or blank required fields.
  struct Case {
    const char* path;
    const char* body;
    // An empty message only demands that the error text is non-empty, since the decoder's wording
    // is not fixed here.
    const char* message;  // "" for the decoder's own message
  };
  const Case cases[] = {
      {"/api/v1/files/folder", "", ""},
      {"/api/v1/files/rename", "{\"path\":", ""},
      {"/api/v1/files/copy", "[\"/a\"]", ""},
      {"/api/v1/files/move", R"({"path":"/a","destination_path":7})", ""},
      {"/api/v1/files/move", R"({"path":"/a"})", "path and destination_path are required"},
      {"/api/v1/files/copy", R"({"path":"  ","destination_path":"/"})", "path and destination_path are required"},
      {"/api/v1/files/delete", R"({"paths":[]})", "path is required"},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), kJSONType);
    // Parsing without exceptions turns a non-JSON body into a failed ASSERT instead of a thrown
    // error.
    const Json body = Json::parse(res.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << res.body;
    // Checking the first character tells an empty message apart from a given one.
    if (*c.message != '\0') {
      EXPECT_EQ(body["error"], c.message) << c.body;
    } else {
      EXPECT_FALSE(body["error"].get<std::string>().empty()) << c.body;
    }
  }
  // After all the rejected requests the demo drive must still hold only its two original entries.
  EXPECT_EQ(listedPaths("/api/v1/files"), (std::vector<std::string>{"/照片", "/示例文档.txt"}));
}

TEST_F(FilesApiTest, OversizedBodyAnswers413) {
  // 9 << 20 gives 9,437,184 'x' bytes inside a small JSON object, sized to be refused as too
  // large.
  const std::string body = R"({"name":")" + std::string(9 << 20, 'x') + R"("})";
  // The service may answer before it has read the whole body and stop
  // reading, so the send can fail: the answer is what counts.
  Connection conn(service_->port());
  ASSERT_TRUE(conn.connected());
  (void)conn.SendRequest("POST", "/api/v1/files/folder", body);
  auto res = conn.ReadResponse();
  EXPECT_EQ(res.status, 413) << res.error;
  EXPECT_EQ(res.body, "{\"error\":\"request body too large\"}\n");
  // A later request proves the oversized upload did not stop the service.
  EXPECT_EQ(get("/api/v1/files").status, 200);  // the service is still there
}

TEST_F(FilesApiTest, TrailingSlashIsNotARoute) {
  // The list route matches only without a trailing slash, so this falls through to the plain-text
  // 404.
  auto res = get("/api/v1/files/");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
}

}  // namespace
}  // namespace nimbrel::testing
