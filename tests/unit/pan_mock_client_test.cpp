/*
 * Checks the demo client from NewDemoClient, which serves a fixed two-entry seed (DemoSeed) from
 * memory and records the requests it receives. The tests pin down its exact behaviour. Listing
 * ignores the folder, and mutations touch only the exact path given. Uploads and downloads report
 * progress in fixed steps and honour cancellation, NAS calls number their tasks, and FileEntry
 * serialises with a fixed key order. Local files live in a TempDir, and WorkingFolder switches the
 * process's working directory for the download that has no target.
 */
#include "pan/mock_client.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel::pan {
namespace {

using testing::TempDir;

// Reduces entries to their Path values so that order and placement can be compared in one
// assertion.
std::vector<std::string> paths(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

// Runs the scope with `dir` as the working folder, restoring the old one.
class WorkingFolder {
 public:
  // The old folder is saved before the change, so the destructor restores it even when an
  // assertion inside the scope returns early.
  explicit WorkingFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(MockClientTest, ListingReturnsTheWholeDriveWhateverTheFolder) {
  auto client = NewDemoClient();
  // Asking for a subfolder still yields the whole seed, equal to DemoSeed() and in seed order.
  auto listed = client->ListFiles(Context::Background(), "/照片");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, DemoSeed());
  EXPECT_EQ(paths(*listed), (std::vector<std::string>{"/示例文档.txt", "/照片"}));
}

TEST(MockClientTest, SearchRecordsEveryKey) {
  auto client = NewDemoClient();
  ASSERT_TRUE(client->SearchFiles(Context::Background(), "a"));
  // An empty key matches both seed entries, and both keys, the empty one included, are logged in
  // call order.
  auto found = client->SearchFiles(Context::Background(), "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(client->SearchRequests(), (std::vector<std::string>{"a", ""}));
}

TEST(MockClientTest, MutationsFollowExactPathsOnly) {
  const Context ctx = Context::Background();
  auto client = NewDemoClient();
  // The new folder is appended last with the next free FsID, 3, after the seed's 1 and 2.
  ASSERT_TRUE(client->CreateFolder(ctx, "/照片", "2024"));
  auto files = client->Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2], (FileEntry{.FsID = 3, .Path = "/照片/2024", .Name = "2024", .IsDir = true}));

  // Renaming a folder leaves the entries below it where they were.
  ASSERT_TRUE(client->Rename(ctx, "/照片", "相册"));
  // Only the entry at exactly /照片 is renamed and its Name follows; the child /照片/2024 keeps its
  // old path.
  EXPECT_EQ(paths(client->Files()),
            (std::vector<std::string>{"/示例文档.txt", "/相册", "/照片/2024"}));
  EXPECT_EQ(client->Files()[1].Name, "相册");

  ASSERT_TRUE(client->Move(ctx, "/示例文档.txt", "/相册"));
  // Moving into a folder keeps the entry's position and joins the folder path with the file name.
  EXPECT_EQ(client->Files()[0].Path, "/相册/示例文档.txt");

  // Copying a missing path succeeds and changes nothing.
  const auto before = client->Files();
  ASSERT_TRUE(client->Copy(ctx, "/nope", "/"));
  EXPECT_EQ(client->Files(), before);

  // The copy is inserted at the front with the next FsID, 4, and is expected to have a Size of
  // 128.
  ASSERT_TRUE(client->Copy(ctx, "/相册/示例文档.txt", "/"));
  files = client->Files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Path, "/示例文档.txt");
  EXPECT_EQ(files[0].FsID, 4);
  EXPECT_EQ(files[0].Size, 128);

  // Deleting a folder leaves the entries below it.
  ASSERT_TRUE(client->Delete(ctx, "/相册"));
  // Only the exact /相册 entry is removed; the file and folder whose paths lie beneath it remain.
  EXPECT_EQ(paths(client->Files()),
            (std::vector<std::string>{"/示例文档.txt", "/相册/示例文档.txt", "/照片/2024"}));
}

TEST(MockClientTest, UploadCancelledDuringSecondWaitAddsNothing) {
  TempDir dir;
  dir.WriteFile("a.txt", "0123456789");
  auto client = NewDemoClient();
  const Context ctx = Context::WithCancel(Context::Background());
  std::vector<TransferProgress> reports;
  // The callback cancels on the first report, so the cancelled wait returns kCanceled before any
  // entry is added, and the file list stays equal to the seed.
  auto st = client->UploadFile(ctx, dir.Sub("a.txt"), "/a.txt", [&](const TransferProgress& p) {
    reports.push_back(p);
    ctx.Cancel();  // ends the second wait
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Error::Kind::kCanceled));
  // The first step is 20% of the 10-byte file, i.e. 2 bytes done.
  EXPECT_EQ(reports, (std::vector<TransferProgress>{{20, 2, 10}}));
  EXPECT_EQ(client->Files(), DemoSeed());
}

TEST(MockClientTest, UploadOfEmptyFileReportsZeroesAndAddsAtFront) {
  TempDir dir;
  dir.WriteFile("empty", "");
  auto client = NewDemoClient();
  std::vector<TransferProgress> reports;
  ASSERT_TRUE(client->UploadFile(Context::Background(), dir.Sub("empty"), "/docs/empty",
                                 [&](const TransferProgress& p) { reports.push_back(p); }));
  // The steps are fixed at 20, 45, 70 and 100 percent; with a zero size every byte count and the
  // total stay 0.
  EXPECT_EQ(reports, (std::vector<TransferProgress>{{20, 0, 0}, {45, 0, 0}, {70, 0, 0}, {100, 0, 0}}));
  auto files = client->Files();
  ASSERT_EQ(files.size(), 3u);
  // The new entry goes to the front with FsID 3 and takes its Name from the last path element.
  EXPECT_EQ(files[0], (FileEntry{.FsID = 3, .Path = "/docs/empty", .Name = "empty", .Size = 0}));
}

TEST(MockClientTest, UploadOfMissingFileFailsAtOnce) {
  TempDir dir;
  auto client = NewDemoClient();
  int reports = 0;
  auto st = client->UploadFile(Context::Background(), dir.Sub("missing"), "/missing",
                               [&](const TransferProgress&) { ++reports; });
  ASSERT_FALSE(st);
  // The local stat fails before any progress is reported, with the system's message after the full
  // path.
  EXPECT_EQ(st.error().message(), "stat " + dir.Sub("missing") + ": no such file or directory");
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(client->Files(), DemoSeed());
}

TEST(MockClientTest, DownloadWithEmptyTargetWritesIntoWorkingFolder) {
  TempDir dir;
  auto client = NewDemoClient();
  std::vector<TransferProgress> reports;
  {
    WorkingFolder cwd(dir.path());
    // An empty target means the working folder, and the file takes the remote path's last element
    // as its name.
    ASSERT_TRUE(client->DownloadFile(Context::Background(), "/远程/报告.txt", "",
                                     [&](const TransferProgress& p) { reports.push_back(p); }));
  }
  EXPECT_EQ(dir.ReadFile("报告.txt"), "mock nimbrel download");
  // The 21-byte content "mock nimbrel download" is reported in quarters with integer truncation:
  // 21 * 25 / 100 = 5, 10.5 becomes 10, 15.75 becomes 15, and the last report shows all 21.
  EXPECT_EQ(reports, (std::vector<TransferProgress>{{25, 5, 21}, {50, 10, 21}, {75, 15, 21}, {100, 21, 21}}));
}

TEST(MockClientTest, DownloadCreatesParentsAndReplacesTheTarget) {
  TempDir dir;
  dir.WriteFile("deep/er/out.bin", "old content that is longer");
  auto client = NewDemoClient();
  // The older, longer content must be fully replaced, so no tail of it remains after the 21 new
  // bytes.
  ASSERT_TRUE(client->DownloadFile(Context::Background(), "/x", dir.Sub("deep/er/out.bin"), nullptr));
  EXPECT_EQ(dir.ReadFile("deep/er/out.bin"), "mock nimbrel download");
  ASSERT_TRUE(client->DownloadFile(Context::Background(), "/x", dir.Sub("new/dir/f"), nullptr));
  EXPECT_EQ(dir.ReadFile("new/dir/f"), "mock nimbrel download");
  // Missing parent folders are created with mode 0755; masking with perms::all drops the bits
  // outside the permission set.
  EXPECT_EQ(std::filesystem::status(dir.Sub("new/dir")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST(MockClientTest, FileDiffEchoesCursorUntilPagesAreQueued) {
  auto client = NewDemoClient();
  NASFileDiffRequest req;
  req.Cursor = "c0";
  // Twice with an empty queue: the request's cursor comes back unchanged, with no items and
  // HasMore false.
  for (int i = 0; i < 2; ++i) {
    auto page = client->ListNASFileDiff(Context::Background(), req);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Cursor, "c0");
    EXPECT_FALSE(page->HasMore);
    EXPECT_TRUE(page->Items.empty());
  }
  NASFileDiffResponse queued;
  queued.Cursor = "c1";
  queued.HasMore = true;
  client->QueueFileDiffPage(queued);
  // A queued page is returned once and then removed from the queue, and every call, three here, is
  // recorded.
  auto page = client->ListNASFileDiff(Context::Background(), req);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Cursor, "c1");
  EXPECT_TRUE(page->HasMore);
  EXPECT_TRUE(client->FileDiffPages().empty());
  EXPECT_EQ(client->FileDiffRequests().size(), 3u);
}

TEST(MockClientTest, NASTaskCreationRecordsAndNumbersTasks) {
  auto client = NewDemoClient();
  NASUploadRequest up;
  up.List = {{.Path = "/mnt/a", .FileSize = 1}, {.Path = "/mnt/b", .FileSize = 2}};
  // Each listed path gets a task_id counting from 1, and succ_count equals the list size;
  // WriteJSON emits keys in sorted order followed by a newline.
  auto answer = client->CreateNASUploadTask(Context::Background(), up);
  ASSERT_TRUE(answer);
  EXPECT_EQ(WriteJSON(*answer),
            "{\"errmsg\":\"succ\",\"errno\":0,\"list\":[{\"path\":\"/mnt/a\",\"task_id\":1},"
            "{\"path\":\"/mnt/b\",\"task_id\":2}],\"succ_count\":2}\n");

  NASDownloadRequest down;
  down.FSIDs = {7};
  // The download task's numbering starts again at 1, and each kind of request is kept in its own
  // log.
  answer = client->CreateNASDownloadTask(Context::Background(), down);
  ASSERT_TRUE(answer);
  EXPECT_EQ(WriteJSON(*answer),
            "{\"errmsg\":\"succ\",\"errno\":0,\"list\":[{\"fs_id\":7,\"task_id\":1}],\"succ_count\":1}\n");
  EXPECT_EQ(client->UploadRequests().size(), 1u);
  EXPECT_EQ(client->DownloadRequests().size(), 1u);
}

TEST(MockClientTest, DemoIdentity) {
  auto client = NewDemoClient();
  auto profile = client->GetProfile(Context::Background());
  ASSERT_TRUE(profile);
  // The profile reports total 1073741824 (2^30, 1 GiB) and used 268435456 (2^28, a quarter of
  // that), with an empty avatar.
  EXPECT_EQ(WriteJSON(ToJSON(*profile)),
            "{\"user_id\":\"mock-user-001\",\"user_name\":\"未登录演示模式\",\"avatar\":\"\","
            "\"total\":1073741824,\"used\":268435456}\n");
  auto membership = client->GetMembership(Context::Background());
  ASSERT_TRUE(membership);
  // Membership carries the same user name but a Total of 0.
  EXPECT_EQ(membership->Total, 0);
  EXPECT_EQ(membership->UserName, "未登录演示模式");
}

TEST(FileEntryTest, JSONKeepsTableOrderAndDropsZeroFsID) {
  EXPECT_EQ(WriteJSON(ToJSON(FileEntry{.FsID = 0, .Path = "/a<b", .Name = "a<b", .Size = 3, .Modified = 9})),
            "{\"path\":\"/a\\u003cb\",\"name\":\"a\\u003cb\",\"is_dir\":false,\"size\":3,\"modified\":9}\n");
  EXPECT_EQ(WriteJSON(ToJSON(DemoSeed()[1])),
            "{\"fs_id\":2,\"path\":\"/照片\",\"name\":\"照片\",\"is_dir\":true,\"size\":0,\"modified\":1711958400}\n");
}

}  // namespace
}  // namespace nimbrel::pan
