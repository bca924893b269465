/*
 * Tests the NAS task calls of BaiduClient, which need both a token and a device id, the latter
 * read through a lambda over the fixture's device_ so a test can change it between calls. Each
 * call first checks its request fields, then fetches the token, then reads the device id, and only
 * then sends; the checks test shows that order. Last() returns the newest recorded request, and
 * the tests read its query and form fields. Large integer ids and loosely typed answer fields are
 * checked so that no precision is lost and odd values decode to defaults.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "pan/baidu_client.h"
#include "support/fake_cloud.h"

namespace nimbrel::pan {
namespace {

using testing::CloudHost;
using testing::FakeCloud;

class BaiduNASTest : public ::testing::Test {
 protected:
  FakeCloud cloud_;
  // The spaces are trimmed before sending, so the query carries "dev-1".
  std::string device_ = " dev-1 ";
  std::shared_ptr<BaiduClient> client_ = NewBaiduClient(
      [](const Context&) -> Result<std::string> { return std::string("121.tok"); },
      [this] { return device_; }, cloud_.Hosts());
  Context ctx_ = Context::Background();

  testing::RecordedRequest Last() { return cloud_.Requests().back(); }
};

TEST_F(BaiduNASTest, UploadTaskRequest) {
  NASUploadRequest req;
  req.List = {{"/mnt/a <1>.txt", 5}};
  req.TargetPath = "/apps/x ";
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  auto answer = client_->CreateNASUploadTask(ctx_, req);
  ASSERT_TRUE(answer) << answer.error().message();
  // The answer's task id is above 2^53, so it must keep its exact integer value and not pass
  // through a double.
  EXPECT_GT((*answer)["list"][0]["task_id"].get<std::uint64_t>(), std::uint64_t{1} << 53);

  auto sent = Last();
  EXPECT_EQ(sent.method, "POST");
  // Query keys come out sorted; use_local_mtime and auto_sync are absent when not set.
  EXPECT_EQ(sent.QueryKeys(), (std::vector<std::string>{"access_token", "apiver", "device_id",
                                                        "iot_version", "method", "rid", "rtype"}));
  EXPECT_EQ(sent.Query("device_id"), "dev-1");
  EXPECT_EQ(sent.Query("iot_version"), "kelvane-dev-1.0");
  EXPECT_EQ(sent.Query("rtype"), "1");
  // With no RID set, rid is the current time in milliseconds, so it cannot be less than the time
  // read just before the call.
  EXPECT_GE(std::stoll(sent.Query("rid")), before);
  EXPECT_EQ(sent.Form("list"), R"([{"path":"/mnt/a \u003c1\u003e.txt","filesize":5}])");
  EXPECT_EQ(sent.Form("is_abs"), "0");
  EXPECT_EQ(sent.Form("target_path"), "/apps/x ");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.headers.Get("Accept"), "application/json; charset=UTF-8");

  // Setting these fields replaces the defaults and adds the optional query keys.
  req.RType = 3;
  req.RID = 42;
  req.UseLocalMTime = 0;
  req.AutoSync = "1";
  ASSERT_TRUE(client_->CreateNASUploadTask(ctx_, req));
  sent = Last();
  EXPECT_EQ(sent.Query("rtype"), "3");
  EXPECT_EQ(sent.Query("rid"), "42");
  EXPECT_EQ(sent.Query("use_local_mtime"), "0");
  EXPECT_EQ(sent.Query("auto_sync"), "1");
}

TEST_F(BaiduNASTest, OtherTaskRequests) {
  NASDownloadRequest dl;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the form must show it exactly.
  dl.FSIDs = {9007199254740993};
  dl.SavePath = "/mnt/disk";
  ASSERT_TRUE(client_->CreateNASDownloadTask(ctx_, dl));
  EXPECT_EQ(Last().Form("fs_ids"), "[9007199254740993]");
  EXPECT_EQ(Last().Query("type"), "2");
  EXPECT_FALSE(query::Has(Last().query, "use_local_mtime"));

  ASSERT_TRUE(client_->ListNASTasks(ctx_, {}));
  EXPECT_EQ(Last().method, "GET");
  // Task listing defaults to status=0 and type=2, and iot_version falls back to kelvane-dev-1.0.
  EXPECT_EQ(Last().raw_query,
            "access_token=121.tok&device_id=dev-1&iot_version=kelvane-dev-1.0&method=progress&status=0&type=2");

  NASBatchRequest batch;
  ASSERT_TRUE(client_->BatchNASTasks(ctx_, batch));
  // An empty TaskIDs leaves task_ids out of the form, so only auto_sync=0 is sent.
  EXPECT_EQ(Last().body, "auto_sync=0");
  EXPECT_EQ(Last().Query("action"), "2");
  batch.TaskIDs = {18446744073709551615ULL};
  ASSERT_TRUE(client_->BatchNASTasks(ctx_, batch));
  // The largest uint64 is written out in full.
  EXPECT_EQ(Last().Form("task_ids"), "[18446744073709551615]");

  auto op = client_->OperateNASTask(ctx_, {.TaskID = 1152921504606846977ULL, .Action = 1, .IOTVersion = " v2 "});
  ASSERT_TRUE(op);
  EXPECT_EQ(Last().Query("task_id"), "1152921504606846977");
  // An explicit IOTVersion is trimmed and replaces the default.
  EXPECT_EQ(Last().Query("iot_version"), "v2");

  ASSERT_TRUE(client_->ListNASFileDiff(ctx_, {.Path = "/a ", .Cursor = "  ", .IOTVersion = ""}));
  EXPECT_EQ(Last().Query("path"), "/a ");
  // The path is sent as given, while a blank cursor is left out.
  EXPECT_FALSE(query::Has(Last().query, "cursor"));
}

// Field checks run before any token or device lookup, and a failing token stops the call before
// the device function runs.
TEST_F(BaiduNASTest, ChecksComeFirstAndNothingIsSent) {
  EXPECT_EQ(client_->CreateNASUploadTask(ctx_, {}).error().message(), "upload list is required");
  NASUploadRequest up;
  up.List = {{"/a", 1}};
  up.TargetPath = " ";
  EXPECT_EQ(client_->CreateNASUploadTask(ctx_, up).error().message(), "target_path is required");
  EXPECT_EQ(client_->CreateNASDownloadTask(ctx_, {}).error().message(), "fs_ids is required");
  NASDownloadRequest dl;
  dl.FSIDs = {1};
  EXPECT_EQ(client_->CreateNASDownloadTask(ctx_, dl).error().message(), "save_path is required");
  EXPECT_EQ(client_->OperateNASTask(ctx_, {}).error().message(), "task_id is required");
  EXPECT_EQ(client_->ListNASFileDiff(ctx_, {}).error().message(), "path is required");
  device_ = "   ";
  // With a valid token, a device id that trims to empty fails the call.
  EXPECT_EQ(client_->ListNASTasks(ctx_, {}).error().message(), "missing device_id");

  bool device_read = false;
  auto no_token = NewBaiduClient([](const Context&) -> Result<std::string> { return Fail("not logged in"); },
                                 [&] {
                                   device_read = true;
                                   return std::string("d");
                                 },
                                 cloud_.Hosts());
  EXPECT_EQ(no_token->ListNASTasks(ctx_, {}).error().message(), "not logged in");
  EXPECT_FALSE(device_read);
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(BaiduNASTest, AnswersPassThroughAndHTTPErrorsFail) {
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "progress",
                     {.body = R"({"errno":2,"list":[{"task_id":18446744073709551615}]})"});
  auto answer = client_->ListNASTasks(ctx_, {});
  ASSERT_TRUE(answer);
  // The answer passes through as JSON, even with a nonzero errno, and WriteJSON ends it with a
  // newline.
  EXPECT_EQ(WriteJSON(*answer), "{\"errno\":2,\"list\":[{\"task_id\":18446744073709551615}]}\n");

  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "progress",
                     {.status = 500, .body = " broken \n"});
  EXPECT_EQ(client_->ListNASTasks(ctx_, {}).error().message(),
            "nas request failed: 500 Internal Server Error: broken");

  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "progress", {.body = "[1]"});
  // A reply that is not a JSON object fails.
  EXPECT_FALSE(client_->ListNASTasks(ctx_, {}));
}

// The cursor number is kept as its digits; the non-object item 7 is dropped; the string fs_id
// becomes 0; the oversized size is held at the int64 maximum; isdir 1.0 reads as 0.
TEST_F(BaiduNASTest, FileDiffDecodingIsTolerant) {
  cloud_.InjectFault(
      CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "file_diff",
      {.body = R"({"cursor":12345678901234567890,"has_more":1,"file_diff":[7,)"
               R"({"fs_id":"123","size":99999999999999999999,"isdir":1.0,"md5":"ab","path":"/p","mtime":5}]})"});
  auto diff = client_->ListNASFileDiff(ctx_, {.Path = "/", .Cursor = "c1", .IOTVersion = ""});
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->Cursor, "12345678901234567890");
  EXPECT_TRUE(diff->HasMore);
  ASSERT_EQ(diff->Items.size(), 1u);
  EXPECT_EQ(diff->Items[0].FsID, 0);
  EXPECT_EQ(diff->Items[0].Size, 9223372036854775807);
  EXPECT_EQ(diff->Items[0].IsDir, 0);
  EXPECT_EQ(diff->Items[0].MD5, "ab");
  EXPECT_EQ(diff->Items[0].MTime, 5);
  EXPECT_EQ(Last().Query("cursor"), "c1");

  // Only an integer 1 sets HasMore; the string "1", false and 1.0 all leave it false.
  for (const char* flag : {R"("1")", "false", "1.0"}) {
    cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "file_diff",
                       {.body = std::string(R"({"has_more":)") + flag + "}"});
    auto d = client_->ListNASFileDiff(ctx_, {.Path = "/", .Cursor = "", .IOTVersion = ""});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->HasMore) << flag;
  }
}

}  // namespace
}  // namespace nimbrel::pan
