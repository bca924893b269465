/*
 * Drives the /api/v1/files routes through NewRouter with a FlakyClient over the demo mock drive,
 * calling the router in-process and reading a ResponseRecorder. Tables cover listing order and
 * paging, search, and the folder, rename, move, copy and delete changes. They also show how decode
 * errors, wrong methods, oversized bodies, client failures and an absent client map to 400, 405,
 * 413, 502 and 503. normalizeRemotePath gets its own table.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpapi/remote_path.h"
#include "httpapi/router.h"
#include "pan/mock_client.h"
#include "support/response_recorder.h"

namespace nimbrel::httpapi {
namespace {

using pan::FileEntry;
using testing::ResponseRecorder;

// A demo drive whose listing, search or deletions can be made to fail.
class FlakyClient : public pan::MockClient {
 public:
  using MockClient::MockClient;

  // Records the path before any failure, so tests can check exactly what the router asked for.
  Result<std::vector<FileEntry>> ListFiles(const Context& ctx, const std::string& dir) override {
    listed.push_back(dir);
    if (fail_listing) return Fail("baidu api failed: listing");
    return MockClient::ListFiles(ctx, dir);
  }
  // Records each attempt, failing or not, so tests see both the order of the deletes and where
  // they stopped.
  Status Delete(const Context& ctx, const std::string& path) override {
    deleted.push_back(path);
    if (failing_deletes.contains(path)) return Fail("baidu api failed: errno=-7");
    return MockClient::Delete(ctx, path);
  }

  bool fail_listing = false;
  std::set<std::string> failing_deletes;
  std::vector<std::string> listed;
  std::vector<std::string> deleted;
};

// The name is the text after the last slash. With no slash, rfind gives npos, and npos + 1 wraps
// to 0, giving the whole path.
FileEntry file(std::string path, std::int64_t size, std::int64_t modified = 0) {
  std::string name = path.substr(path.rfind('/') + 1);
  return {.Path = std::move(path), .Name = std::move(name), .Size = size, .Modified = modified};
}

FileEntry folder(std::string path) {
  FileEntry e = file(std::move(path), 0);
  e.IsDir = true;
  return e;
}

class FilesTest : public ::testing::Test {
 protected:
  // Calls the handler directly; no server or socket is involved.
  ResponseRecorder serve(const std::string& method, const std::string& target, const std::string& body = "") {
    net::Request r = net::Request::Make(method, target, body);
    ResponseRecorder rec;
    router_(rec, r);
    return rec;
  }

  // Names of the listed items, in answer order.
  static std::vector<std::string> names(const ResponseRecorder& rec) {
    std::vector<std::string> out;
    const Json body = rec.json();
    for (const auto& item : body["items"]) out.push_back(item["name"]);
    return out;
  }

  // Only Pan is set, so passing nullptr yields a router without a client.
  static net::Handler routerFor(std::shared_ptr<pan::Client> client) {
    auto deps = std::make_shared<Dependencies>();
    deps->Pan = std::move(client);
    return NewRouter(deps);
  }

  // client_ is declared before router_, and members initialize in declaration order, so routerFor
  // receives the constructed client; swapping the two would pass an empty pointer.
  std::shared_ptr<FlakyClient> client_ = std::make_shared<FlakyClient>(pan::DemoSeed());
  net::Handler router_ = routerFor(client_);
};

TEST_F(FilesTest, ListingWithoutPathListsRoot) {
  auto rec = serve("GET", "/api/v1/files");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(client_->listed, (std::vector<std::string>{"/"}));
  // The exact bytes are checked: the folder comes before the file, meta shows the defaults (page
  // 1, page size 50, name, asc), and the body ends with a newline.
  EXPECT_EQ(rec.body(),
            "{\"items\":[{\"fs_id\":2,\"path\":\"/照片\",\"name\":\"照片\",\"is_dir\":true,\"size\":0,"
            "\"modified\":1711958400},{\"fs_id\":1,\"path\":\"/示例文档.txt\",\"name\":\"示例文档.txt\","
            "\"is_dir\":false,\"size\":128,\"modified\":1711958400}],"
            "\"meta\":{\"page\":1,\"page_size\":50,\"total\":2,\"sort\":\"name\",\"order\":\"asc\"},"
            "\"path\":\"/\"}\n");
}

TEST_F(FilesTest, ListingPassesThePathUnchanged) {
  // The query value is percent-decoded but neither trimmed nor normalized before it reaches the
  // client.
  auto rec = serve("GET", "/api/v1/files?path=%20/%E7%85%A7%E7%89%87/");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(client_->listed, (std::vector<std::string>{" /照片/"}));
  EXPECT_EQ(rec.json()["path"], " /照片/");
}

TEST_F(FilesTest, SortingTable) {
  client_->SetFiles({file("/c", 30, 3), folder("/B"), file("/a", 10, 9), folder("/d"), file("/b", 20, 1)});
  struct Case {
    const char* query;
    std::vector<std::string> want;
    const char* sort;
    const char* order;
  };
  // Folders always lead, and each group is sorted within itself. The two folders tie on size and
  // on time, so their order then follows the name and flips with desc. Values are trimmed but
  // case-sensitive, so "SIZE", "DESC" and unknown values fall back to name and asc, which meta
  // reports.
  const Case cases[] = {
      {"", {"B", "d", "a", "b", "c"}, "name", "asc"},
      {"sort=name&order=desc", {"d", "B", "c", "b", "a"}, "name", "desc"},
      {"sort=size&order=desc", {"d", "B", "c", "b", "a"}, "size", "desc"},
      {"sort=size", {"B", "d", "a", "b", "c"}, "size", "asc"},
      {"sort=modified", {"B", "d", "b", "c", "a"}, "modified", "asc"},
      {"sort=%20modified%20&order=%20desc", {"d", "B", "a", "c", "b"}, "modified", "desc"},
      {"sort=SIZE&order=DESC", {"B", "d", "a", "b", "c"}, "name", "asc"},
      {"sort=bogus&order=up", {"B", "d", "a", "b", "c"}, "name", "asc"},
  };
  for (const auto& c : cases) {
    auto rec = serve("GET", std::string("/api/v1/files?") + c.query);
    ASSERT_EQ(rec.status(), 200) << c.query;
    EXPECT_EQ(names(rec), c.want) << c.query;
    EXPECT_EQ(rec.json()["meta"]["sort"], c.sort) << c.query;
    EXPECT_EQ(rec.json()["meta"]["order"], c.order) << c.query;
  }
}

TEST_F(FilesTest, PagingTable) {
  std::vector<FileEntry> many;
  // The names f1000 to f1259 sort in creation order, so the first name on a page shows its offset.
  for (int i = 0; i < 260; ++i) many.push_back(file("/f" + std::to_string(1000 + i), i));
  client_->SetFiles(many);
  struct Case {
    const char* query;
    std::int64_t page;
    std::int64_t page_size;
    std::size_t items;
    const char* first;  // name of the first item, "" when none
  };
  // Defaults are page 1 and size 50. Sizes above 200 clamp to 200, while zero or non-numeric sizes
  // and pages below 1 fall back to the defaults, and values are trimmed. Page 3 at size 100 starts
  // at offset 200 with 60 of the 260 left, first f1200. Page 4 and the largest int64 page return
  // an empty array while total stays 260.
  const Case cases[] = {
      {"", 1, 50, 50, "f1000"},
      {"page=2&page_size=100", 2, 100, 100, "f1100"},
      {"page=3&page_size=100", 3, 100, 60, "f1200"},
      {"page=4&page_size=100", 4, 100, 0, ""},
      {"page_size=500", 1, 200, 200, "f1000"},
      {"page_size=0", 1, 50, 50, "f1000"},
      {"page_size=abc", 1, 50, 50, "f1000"},
      {"page=0", 1, 50, 50, "f1000"},
      {"page=-3", 1, 50, 50, "f1000"},
      {"page=%202%20", 2, 50, 50, "f1050"},
      {"page=9223372036854775807&page_size=200", 9223372036854775807, 200, 0, ""},
  };
  for (const auto& c : cases) {
    auto rec = serve("GET", std::string("/api/v1/files?") + c.query);
    ASSERT_EQ(rec.status(), 200) << c.query;
    const Json body = rec.json();
    EXPECT_EQ(body["meta"]["page"], c.page) << c.query;
    EXPECT_EQ(body["meta"]["page_size"], c.page_size) << c.query;
    EXPECT_EQ(body["meta"]["total"], 260) << c.query;
    ASSERT_TRUE(body["items"].is_array()) << c.query;
    EXPECT_EQ(body["items"].size(), c.items) << c.query;
    if (c.items > 0) {
      EXPECT_EQ(body["items"][0]["name"], c.first) << c.query;
    }
  }
}

TEST_F(FilesTest, SearchKeepsDriveOrderForEqualEntries) {
  // The two files share name and size, so only their drive order separates them.
  client_->SetFiles({file("/x/same", 1), file("/y/same", 1), folder("/z")});
  for (const char* order : {"asc", "desc"}) {
    auto rec = serve("GET", std::string("/api/v1/files/search?key=same&order=") + order);
    ASSERT_EQ(rec.status(), 200) << order;
    const Json body = rec.json();
    EXPECT_FALSE(body.contains("path"));
    ASSERT_EQ(body["items"].size(), 3u);
    EXPECT_EQ(body["items"][0]["path"], "/z") << order;
    EXPECT_EQ(body["items"][1]["path"], "/x/same") << order;
    // Both orders give the same list: the folder leads, and equal entries keep drive order instead
    // of being reversed.
    EXPECT_EQ(body["items"][2]["path"], "/y/same") << order;
  }
  // The mock records one search key per request.
  EXPECT_EQ(client_->SearchRequests(), (std::vector<std::string>{"same", "same"}));
}

TEST_F(FilesTest, ClientFailuresAnswer502) {
  client_->fail_listing = true;
  auto rec = serve("GET", "/api/v1/files?path=/a");
  EXPECT_EQ(rec.status(), 502);
  // The client's error text is passed through unchanged.
  EXPECT_EQ(rec.json(), Json({{"error", "baidu api failed: listing"}}));
}

TEST_F(FilesTest, MissingClientAnswers503) {
  auto router = routerFor(nullptr);
  for (const char* path : {"/api/v1/files", "/api/v1/files/search"}) {
    net::Request r = net::Request::Make("GET", path);
    ResponseRecorder rec;
    router(rec, r);
    EXPECT_EQ(rec.status(), 503) << path;
    EXPECT_EQ(rec.json(), Json({{"error", "pan client is not configured"}})) << path;
  }
  net::Request r = net::Request::Make("POST", "/api/v1/files/delete", R"({"path":"/a"})");
  ResponseRecorder rec;
  router(rec, r);
  // Delete also answers 503 without a client; only the status is checked here.
  EXPECT_EQ(rec.status(), 503);
}

TEST_F(FilesTest, ChangesAnswerTheirStatus) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* done;
  };
  // The cases run in sequence on one drive, each acting on what the previous one made: create,
  // rename, move to the root, then copy back into the folder. The unknown "extra" key is ignored.
  const Case cases[] = {
      {"/api/v1/files/folder", R"({"parent_path":"/照片","name":"2024"})", 201, "created"},
      {"/api/v1/files/rename", R"({"path":"/照片/2024","new_name":"2025"})", 200, "renamed"},
      {"/api/v1/files/move", R"({"path":"/照片/2025","destination_path":"/"})", 200, "moved"},
      {"/api/v1/files/copy", R"({"path":"/2025","destination_path":"/照片","extra":1})", 200, "copied"},
  };
  for (const auto& c : cases) {
    auto rec = serve("POST", c.path, c.body);
    EXPECT_EQ(rec.status(), c.status) << c.path;
    EXPECT_EQ(rec.json(), Json({{"status", c.done}})) << c.path;
  }
  std::vector<std::string> paths;
  for (const auto& e : client_->Files()) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/照片/2025", "/示例文档.txt", "/照片", "/2025"}));
}

TEST_F(FilesTest, ChangesPassValuesUntrimmed) {
  ASSERT_EQ(serve("POST", "/api/v1/files/folder", R"({"parent_path":"/","name":" x "})").status(), 201);
  // Names are passed on untrimmed, although blank paths count as missing in the checks below.
  EXPECT_EQ(client_->Files().back().Name, " x ");
}

TEST_F(FilesTest, ChangesNeedPost) {
  for (const char* path : {"/api/v1/files/folder", "/api/v1/files/rename", "/api/v1/files/move",
                           "/api/v1/files/copy", "/api/v1/files/delete"}) {
    for (const char* method : {"GET", "PUT"}) {
      auto rec = serve(method, path, R"({"path":"/a"})");
      EXPECT_EQ(rec.status(), 405) << method << " " << path;
      EXPECT_EQ(rec.json(), Json({{"error", "method not allowed"}})) << path;
    }
  }
  // Refused requests must leave the drive as it was seeded.
  EXPECT_EQ(client_->Files(), pan::DemoSeed());
}

TEST_F(FilesTest, MoveAndCopyNeedBothPaths) {
  for (const char* path : {"/api/v1/files/move", "/api/v1/files/copy"}) {
    // A path that is only a space or a tab counts as absent.
    for (const char* body : {R"({})", R"({"path":"/a"})", R"({"destination_path":"/b"})",
                             R"({"path":" ","destination_path":"/b"})", R"({"path":"/a","destination_path":"\t"})"}) {
      auto rec = serve("POST", path, body);
      EXPECT_EQ(rec.status(), 400) << path << " " << body;
      EXPECT_EQ(rec.json(), Json({{"error", "path and destination_path are required"}})) << body;
    }
  }
}

TEST_F(FilesTest, BadBodiesAnswer400WithTheDecoderMessage) {
  // Empty, malformed and truncated text, a non-object, a wrongly typed field and trailing data
  // must all fail at decoding. Each gives a one-line message that is not the missing-fields
  // message.
  for (const char* body : {"", "not json", "{\"path\":", "[]", "\"text\"", R"({"path":5,"destination_path":"/"})",
                           R"({"path":"/a","destination_path":"/"} trailing)"}) {
    auto rec = serve("POST", "/api/v1/files/move", body);
    EXPECT_EQ(rec.status(), 400) << body;
    const Json answer = rec.json();
    ASSERT_TRUE(answer.contains("error")) << body;
    const std::string message = answer["error"];
    EXPECT_FALSE(message.empty()) << body;
    EXPECT_EQ(message.find('\n'), std::string::npos) << body;
    EXPECT_NE(message, "path and destination_path are required") << body;
  }
  // One non-string entry fails the whole body before any delete runs.
  auto rec = serve("POST", "/api/v1/files/delete", R"({"paths":["/a",3]})");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_TRUE(client_->deleted.empty());
}

TEST_F(FilesTest, NullBodyReadsAsEmptyObject) {
  // A JSON null decodes like an empty object, so the request fails on the missing path rather than
  // on decoding.
  auto rec = serve("POST", "/api/v1/files/delete", "null");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.json(), Json({{"error", "path is required"}}));
}

TEST_F(FilesTest, OversizedBodyAnswers413) {
  // The string value alone is kMaxBodyBytes long, so the whole body exceeds the limit.
  const std::string body = R"({"name":")" + std::string(net::kMaxBodyBytes, 'x') + R"("})";
  auto rec = serve("POST", "/api/v1/files/folder", body);
  EXPECT_EQ(rec.status(), 413);
  EXPECT_EQ(rec.json(), Json({{"error", "request body too large"}}));
  EXPECT_EQ(client_->Files(), pan::DemoSeed());
}

TEST_F(FilesTest, DeleteRunsListThenPathAndStopsAtFirstFailure) {
  // Deletes run over paths first and then path, which gives a count of 3.
  auto rec = serve("POST", "/api/v1/files/delete", R"({"paths":["/a","/b"],"path":"/c"})");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "{\"count\":3,\"status\":\"deleted\"}\n");
  EXPECT_EQ(client_->deleted, (std::vector<std::string>{"/a", "/b", "/c"}));

  client_->deleted.clear();
  client_->failing_deletes = {"/b"};
  rec = serve("POST", "/api/v1/files/delete", R"({"paths":["/a","/b"],"path":"/c"})");
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.json(), Json({{"error", "baidu api failed: errno=-7"}}));
  // The failure at /b stops the run: /c is never attempted, and the error text is passed through
  // with 502.
  EXPECT_EQ(client_->deleted, (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(FilesTest, DeleteKeepsDuplicatesAndNeedsAPath) {
  // Each duplicate is deleted and the empty path is skipped, giving a count of 2.
  auto rec = serve("POST", "/api/v1/files/delete", R"({"paths":["/照片","/照片"],"path":""})");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.json()["count"], 2);
  EXPECT_EQ(client_->deleted, (std::vector<std::string>{"/照片", "/照片"}));

  for (const char* body : {R"({})", R"({"paths":[],"path":""})"}) {
    rec = serve("POST", "/api/v1/files/delete", body);
    EXPECT_EQ(rec.status(), 400) << body;
    EXPECT_EQ(rec.json(), Json({{"error", "path is required"}})) << body;
  }
}

TEST(NormalizeRemotePathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The function trims, adds a leading slash, collapses repeated slashes and ".", and resolves
  // ".." without rising above the root. It also drops a trailing slash, and blank input gives "".
  const Case cases[] = {
      {" photos/2024/ ", "/photos/2024"}, {"/a/../../b", "/b"}, {"/", "/"},   {".", "/"},
      {" \t\n", ""},                      {"", ""},             {"a//b/./c", "/a/b/c"},
      {"..", "/"},                        {"/照片/", "/照片"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRemotePath(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace nimbrel::httpapi
