/*
 * Tests the file calls of BaiduClient: listing, searching, folder creation and the move, copy,
 * rename and delete family. The FakeCloud holds a small file tree built with AddFolder and
 * AddFile, and the client's answers are checked both against that tree and against the requests it
 * recorded. AnswerList overrides the list answer so odd or failing bodies can be fed to the entry
 * decoder. The file manager tests read the JSON filelist the client builds from its string
 * arguments.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pan/baidu_client.h"
#include "support/fake_cloud.h"

namespace nimbrel::pan {
namespace {

using testing::CloudHost;
using testing::FakeCloud;

class BaiduFilesTest : public ::testing::Test {
 protected:
  FakeCloud cloud_;
  // The second argument supplies a device id; the file calls here do not use it.
  std::shared_ptr<BaiduClient> client_ = NewBaiduClient(
      [](const Context&) -> Result<std::string> { return std::string("121.tok"); },
      [] { return std::string("dev-1"); }, cloud_.Hosts());
  Context ctx_ = Context::Background();

  // Replaces the cloud's reply to the next list request with a 200 answer carrying body.
  void AnswerList(const std::string& body) {
    cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/file", "list", {.body = body});
  }
};

TEST_F(BaiduFilesTest, ListsAFolderWithTheFixedRequest) {
  cloud_.AddFolder("/docs/sub");
  cloud_.AddFile("/docs/a.txt", "hello", 1700000001);
  auto entries = client_->ListFiles(ctx_, "/docs");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Path, "/docs/a.txt");
  EXPECT_EQ((*entries)[0].Name, "a.txt");
  EXPECT_FALSE((*entries)[0].IsDir);
  EXPECT_EQ((*entries)[0].Size, 5);
  EXPECT_EQ((*entries)[0].Modified, 1700000001);
  EXPECT_EQ((*entries)[0].FsID, cloud_.Find("/docs/a.txt")->fs_id);
  EXPECT_TRUE((*entries)[1].IsDir);

  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "list").back();
  // The client always sends this fixed request; only dir changes with the folder asked for.
  EXPECT_EQ(sent.raw_query,
            "access_token=121.tok&desc=0&dir=%2Fdocs&folder=0&limit=200&method=list&openapi=xpansdk"
            "&order=name&showempty=0&start=0&web=web");
}

TEST_F(BaiduFilesTest, ListStopsAtTheFirst200Entries) {
  for (int i = 0; i < 250; ++i) cloud_.AddFile(fmt::format("/many/f{:03}", i), "");
  auto entries = client_->ListFiles(ctx_, "/many");
  ASSERT_TRUE(entries);
  // Only one page is requested, so 250 files come back as the first 200.
  EXPECT_EQ(entries->size(), 200u);
}

TEST_F(BaiduFilesTest, DecodesEntriesLeniently) {
  AnswerList(R"({"errno":0,"list":[)"
             R"({"fs_id":1,"path":"\/a\/b.txt","server_filename":"","isdir":0,"size":3,"server_mtime":9},)"
             R"({"fs_id":2,"path":"\/a\/c","server_filename":"c","isdir":2,"size":0,"server_mtime":9}]})");
  auto entries = client_->ListFiles(ctx_, "/a");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ((*entries)[0].Name, "b.txt");  // empty server_filename: last element of the path
  EXPECT_FALSE((*entries)[1].IsDir);        // only isdir 1 is a folder

  // A reply with no list field is an empty folder, not an error.
  AnswerList(R"({"request_id":1})");
  entries = client_->ListFiles(ctx_, "/a");
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());

  // An empty body cannot be parsed and fails the listing.
  AnswerList("");
  EXPECT_FALSE(client_->ListFiles(ctx_, "/a"));
}

TEST_F(BaiduFilesTest, PlatformErrnoFailsTheOperation) {
  struct Case {
    std::string body;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"errno":-9,"request_id":165361853887776084})", "errno: -9"},
           {R"({"errno":-6,"errmsg":"Invalid Bduss"})", "Invalid Bduss (errno: -6)"},
       }) {
    AnswerList(c.body);
    auto listed = client_->ListFiles(ctx_, "/x");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), c.message);
  }
  // A missing folder, as the drive answers it.
  auto missing = client_->ListFiles(ctx_, "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "errno: -9");

  // A batch failure names the first failing item's errno.
  auto del = client_->Delete(ctx_, "/nowhere");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "errno: -9");

  cloud_.AddFolder("/exists");
  auto again = client_->CreateFolder(ctx_, "/", "exists");
  ASSERT_FALSE(again);
  // Creating a folder that already exists fails with errno -8.
  EXPECT_EQ(again.error().message(), "errno: -8");
}

TEST_F(BaiduFilesTest, FileManagerRequestsOnTheWire) {
  cloud_.AddFile("/a/b.txt", "x");
  cloud_.AddFolder("/c");
  ASSERT_TRUE(client_->Move(ctx_, "/a/b.txt", "/c"));
  ASSERT_TRUE(client_->Copy(ctx_, "/c/b.txt", "/a"));
  ASSERT_TRUE(client_->Rename(ctx_, "/a/b.txt", "say \"hi\".txt"));
  ASSERT_TRUE(client_->Delete(ctx_, "/c/b.txt"));
  // After move, copy, rename and delete the tree holds only the renamed copy in /a.
  EXPECT_TRUE(cloud_.Find("/a/say \"hi\".txt"));
  EXPECT_FALSE(cloud_.Find("/c/b.txt"));

  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "filemanager");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].Query("opera"), "move");
  EXPECT_EQ(sent[0].Form("filelist"),
            R"([ { "path": "/a/b.txt", "dest": "/c", "newname": "b.txt", "ondup": "overwrite" } ])");
  EXPECT_EQ(sent[0].Form("ondup"), "overwrite");
  EXPECT_EQ(sent[0].Form("async"), "0");
  EXPECT_EQ(sent[1].Query("opera"), "copy");
  // Quotes inside the new name are escaped in the JSON; rename sends no ondup at all.
  EXPECT_EQ(sent[2].Form("filelist"), R"([ { "path": "/a/b.txt", "newname": "say \"hi\".txt" } ])");
  EXPECT_FALSE(query::Has(sent[2].form, "ondup"));
  // Delete sends a plain JSON array of paths.
  EXPECT_EQ(sent[3].Form("filelist"), R"(["/c/b.txt"])");
}

TEST_F(BaiduFilesTest, CreateFolderJoinsAndCleansThePath) {
  ASSERT_TRUE(client_->CreateFolder(ctx_, "/", "x"));
  EXPECT_TRUE(cloud_.Find("/x")->is_dir);
  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "create").back();
  // The folder request is the same create form the generated client sends, with isdir=1 and an
  // empty block list.
  EXPECT_EQ(sent.body, "block_list=%5B%5D&isdir=1&path=%2Fx&rtype=3&size=0&uploadid=");

  (void)client_->CreateFolder(ctx_, "", "");
  // An empty parent and name join to an empty path rather than to "/".
  EXPECT_EQ(cloud_.Requests("/rest/2.0/xpan/file", "create").back().Form("path"), "");
}

TEST_F(BaiduFilesTest, SearchSendsTheFixedQuery) {
  cloud_.AddFile("/deep/down/report.pdf", "pdf");
  auto found = client_->SearchFiles(ctx_, "report");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Path, "/deep/down/report.pdf");
  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "search").back();
  // Search is recursive from the root, asks for page 1 with 100 results, and only key varies.
  EXPECT_EQ(sent.raw_query,
            "access_token=121.tok&dir=%2F&key=report&method=search&num=100&openapi=xpansdk&page=1"
            "&recursion=1&web=1");
}

TEST_F(BaiduFilesTest, TokenFailureSendsNothingAndHTTPErrorsGiveTheStatusText) {
  auto no_token = NewBaiduClient([](const Context&) -> Result<std::string> { return Fail("not logged in"); },
                                 nullptr, cloud_.Hosts());
  auto r = no_token->ListFiles(ctx_, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not logged in");
  // A failing token function stops the call before any request is recorded.
  EXPECT_TRUE(cloud_.Requests().empty());

  cloud_.InjectFault(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "filemanager",
                     {.status = 404, .body = "nope"});
  auto del = client_->Delete(ctx_, "/x");
  ASSERT_FALSE(del);
  // An HTTP error gives the status text and drops the body "nope".
  EXPECT_EQ(del.error().message(), "404 Not Found");
}

}  // namespace
}  // namespace nimbrel::pan
