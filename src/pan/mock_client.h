// MockClient: the in-memory demo drive behind the Client contract.
//
// It never talks to the network and never fails on its own, except where a
// local file is involved (UploadFile reads one, DownloadFile writes one).
// It keeps six lists; the service only uses Files, the others exist so that
// whoever owns a demo client can script it and see what it received:
//
//   auto client = NewDemoClient();
//   client->QueueFileDiffPage(first_page);
//   ... run a scan ...
//   EXPECT_EQ(client->FileDiffRequests().size(), 1u);
//
// One mutex guards all six lists; every accessor returns a snapshot taken
// under it. The waits of UploadFile and DownloadFile are taken without the
// lock, so a slow transfer never blocks other callers.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pan/client.h"

namespace nimbrel::pan {

class MockClient : public Client {
 public:
  // An empty drive.
  MockClient() = default;
  explicit MockClient(std::vector<FileEntry> files);

  Result<Json> BatchNASTasks(const Context& ctx, const NASBatchRequest& req) override;
  // Inserts a copy of the first entry at `src` at the front, as
  // dst_dir/<name> with a new FsID; no entry at `src` changes nothing.
  Status Copy(const Context& ctx, const std::string& src, const std::string& dst_dir) override;
  // Appends a folder entry parent/name.
  Status CreateFolder(const Context& ctx, const std::string& parent,
                      const std::string& name) override;
  // Records the request; answers one task per id.
  Result<Json> CreateNASDownloadTask(const Context& ctx, const NASDownloadRequest& req) override;
  // Records the request; answers one task per item.
  Result<Json> CreateNASUploadTask(const Context& ctx, const NASUploadRequest& req) override;
  // Removes every entry at exactly `path`; entries below it stay.
  Status Delete(const Context& ctx, const std::string& path) override;
  // Reports 25/50/75/100% 200 ms apart, then writes the demo content to
  // `local_target` (or to the remote path's last element in the working
  // folder when empty), creating parent folders. The remote path need not
  // exist. Fails with the context's error or the file system's.
  Status DownloadFile(const Context& ctx, const std::string& remote_path,
                      const std::string& local_target, const ProgressFunc& progress) override;
  Result<UserProfile> GetMembership(const Context& ctx) override;
  Result<UserProfile> GetProfile(const Context& ctx) override;
  Result<Json> GetUserInfoRaw(const Context& ctx) override;
  // Every entry of the drive, whatever `dir` is.
  Result<std::vector<FileEntry>> ListFiles(const Context& ctx, const std::string& dir) override;
  // Records the request; hands out the oldest queued page, or, with none
  // queued, an empty last page that echoes the request's cursor.
  Result<NASFileDiffResponse> ListNASFileDiff(const Context& ctx,
                                              const NASFileDiffRequest& req) override;
  Result<Json> ListNASTasks(const Context& ctx, const NASProgressRequest& req) override;
  // Moves every entry at exactly `src` to dst_dir/<name>.
  Status Move(const Context& ctx, const std::string& src, const std::string& dst_dir) override;
  Result<Json> OperateNASTask(const Context& ctx, const NASOperateRequest& req) override;
  // Renames every entry at exactly `path`; entries below a renamed folder
  // keep their paths.
  Status Rename(const Context& ctx, const std::string& path, const std::string& new_name) override;
  // Records the key; returns every entry of the drive.
  Result<std::vector<FileEntry>> SearchFiles(const Context& ctx, const std::string& key) override;
  // Reads the local file's size (its failure is returned unchanged),
  // reports 20/45/70/100% 200 ms apart, then inserts a file entry at the
  // front. A context that ends during a wait stops it: nothing is added.
  Status UploadFile(const Context& ctx, const std::string& local_path,
                    const std::string& remote_path, const ProgressFunc& progress) override;

  // --- scripting and inspection (snapshots taken under the lock) ---------
  std::vector<FileEntry> Files() const;
  void SetFiles(std::vector<FileEntry> files);
  std::vector<std::string> SearchRequests() const;
  std::vector<NASFileDiffRequest> FileDiffRequests() const;
  // Queues a page for ListNASFileDiff to hand out (oldest first).
  void QueueFileDiffPage(NASFileDiffResponse page);
  std::vector<NASFileDiffResponse> FileDiffPages() const;
  std::vector<NASUploadRequest> UploadRequests() const;
  std::vector<NASDownloadRequest> DownloadRequests() const;

 private:
  mutable std::mutex mu_;
  std::vector<FileEntry> files_;
  std::vector<std::string> search_requests_;
  std::vector<NASFileDiffRequest> file_diff_requests_;
  std::deque<NASFileDiffResponse> file_diff_pages_;
  std::vector<NASUploadRequest> upload_requests_;
  std::vector<NASDownloadRequest> download_requests_;
};

// The user id and name the demo drive reports.
inline constexpr const char* kDemoUserID = "mock-user-001";
inline constexpr const char* kDemoUserName = "未登录演示模式";

// The two entries a fresh demo drive holds: the file "/示例文档.txt" and
// the folder "/照片".
std::vector<FileEntry> DemoSeed();

// The demo drive startup builds when no OAuth client is configured.
std::shared_ptr<MockClient> NewDemoClient();

}  // namespace nimbrel::pan
