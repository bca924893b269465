/*
 * Keeps a drive in memory for demos and tests: a list of FileEntry values guarded by one mutex,
 * changed in place by Copy, CreateFolder, Move, Rename, Delete and UploadFile and read back by
 * ListFiles, SearchFiles and Files. NAS calls return canned success answers, and the NAS task
 * creation, file-diff and search calls also record each request so tests can read them back
 * through the accessor methods. File-diff pages queued with QueueFileDiffPage are handed out one
 * per call, oldest first. Transfers touch no network: they wait in fixed steps while reporting
 * progress, and stop with the context's error when it ends.
 */
#include "pan/mock_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/path.h"

namespace nimbrel::pan {
namespace {

using namespace std::chrono_literals;

// Four steps per transfer make each mock transfer take about 800ms.
constexpr auto kProgressStep = 200ms;
// Every download writes these bytes, whatever the remote path.
constexpr std::string_view kDownloadContent = "mock nimbrel download";
constexpr std::int64_t kSeedModified = 1711958400;  // 2024-04-01 08:00:00 UTC

// Waits one progress step per percent, reporting each after its wait.
// Returns the context's error when it ends during a wait.
Status reportSteps(const Context& ctx, std::initializer_list<std::int64_t> percents,
                   std::int64_t total, const ProgressFunc& progress) {
  // With total 1000 and percents {20, 45, 70, 100}, the reports carry 200, 450, 700 and 1000; a
  // cancelled wait returns before its report.
  for (std::int64_t percent : percents) {
    if (auto st = ctx.SleepFor(kProgressStep); !st) return st;
    if (progress) progress({.Percent = percent, .Transferred = total * percent / 100, .Total = total});
  }
  return {};
}

// The demo identity with no avatar, flags or quota.
UserProfile demoUser() {
  UserProfile profile;
  profile.UserID = kDemoUserID;
  profile.UserName = kDemoUserName;
  return profile;
}

Json succeeded() { return Json{{"errmsg", "succ"}, {"errno", 0}}; }

// The answer to a NAS task creation: one task per item, numbered from 1,
// each carrying `key` with the item's value.
template <typename T>
Json createdTasks(std::string_view key, const std::vector<T>& items) {
  Json list = Json::array();
  std::int64_t id = 0;
  // Two items get task_id 1 and 2, and succ_count equals the item count.
  for (const auto& item : items) list.push_back(Json{{std::string(key), item}, {"task_id", ++id}});
  Json out = succeeded();
  out["list"] = std::move(list);
  out["succ_count"] = items.size();
  return out;
}

}  // namespace

MockClient::MockClient(std::vector<FileEntry> files) : files_(std::move(files)) {}

Result<Json> MockClient::BatchNASTasks(const Context&, const NASBatchRequest&) {
  return succeeded();
}

// A missing source is not an error and changes nothing.
Status MockClient::Copy(const Context&, const std::string& src, const std::string& dst_dir) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find(files_, src, &FileEntry::Path);
  if (it == files_.end()) return {};
  FileEntry copy = *it;
  // The copy gets the list size plus one as FsID (4 when three entries exist) and goes to the
  // front of the list.
  copy.FsID = static_cast<std::int64_t>(files_.size()) + 1;
  copy.Path = path::Join(dst_dir, copy.Name);
  files_.insert(files_.begin(), std::move(copy));
  return {};
}

// The folder is appended at the end, unlike copies and uploads, and existing entries at that path
// are not checked.
Status MockClient::CreateFolder(const Context&, const std::string& parent, const std::string& name) {
  std::lock_guard lock(mu_);
  files_.push_back({.FsID = static_cast<std::int64_t>(files_.size()) + 1,
                    .Path = path::Join(parent, name),
                    .Name = name,
                    .IsDir = true});
  return {};
}

Result<Json> MockClient::CreateNASDownloadTask(const Context&, const NASDownloadRequest& req) {
  std::lock_guard lock(mu_);
  // The request is recorded before the canned answer is built.
  download_requests_.push_back(req);
  return createdTasks("fs_id", req.FSIDs);
}

Result<Json> MockClient::CreateNASUploadTask(const Context&, const NASUploadRequest& req) {
  std::vector<std::string> paths;
  // Paths are gathered before locking; the lock covers only the recorded request.
  for (const auto& item : req.List) paths.push_back(item.Path);
  std::lock_guard lock(mu_);
  upload_requests_.push_back(req);
  return createdTasks("path", paths);
}

Status MockClient::Delete(const Context&, const std::string& path) {
  std::lock_guard lock(mu_);
  // Only entries whose Path equals the argument exactly are removed.
  std::erase_if(files_, [&](const FileEntry& e) { return e.Path == path; });
  return {};
}

Status MockClient::DownloadFile(const Context& ctx, const std::string& remote_path,
                                const std::string& local_target, const ProgressFunc& progress) {
  // An empty target becomes the remote base name in the working folder; any other target is used
  // as the file path itself.
  const std::string target = local_target.empty() ? path::Base(remote_path) : local_target;
  const auto length = static_cast<std::int64_t>(kDownloadContent.size());
  // Progress comes before the write, so a cancelled context leaves no file behind.
  if (auto st = reportSteps(ctx, {25, 50, 75, 100}, length, progress); !st) return st;
  if (auto st = MkdirAll(path::Dir(target), 0755); !st) return st;
  return WriteFileAtomic(target, kDownloadContent, 0644);
}

Result<UserProfile> MockClient::GetMembership(const Context&) { return demoUser(); }

Result<UserProfile> MockClient::GetProfile(const Context&) {
  UserProfile profile = demoUser();
  profile.Total = std::int64_t{1} << 30;  // 1 GiB
  profile.Used = std::int64_t{256} << 20;  // 256 MiB
  return profile;
}

Result<Json> MockClient::GetUserInfoRaw(const Context&) {
  Json out = succeeded();
  out["baidu_name"] = kDemoUserName;
  out["vip_type"] = 0;
  return out;
}

// The folder argument is ignored; the whole list is returned as a copy.
Result<std::vector<FileEntry>> MockClient::ListFiles(const Context&, const std::string&) {
  return Files();
}

Result<NASFileDiffResponse> MockClient::ListNASFileDiff(const Context&, const NASFileDiffRequest& req) {
  std::lock_guard lock(mu_);
  file_diff_requests_.push_back(req);
  // With nothing queued, the answer echoes the request's cursor and leaves every other field
  // default.
  if (file_diff_pages_.empty()) {
    NASFileDiffResponse last;
    last.Cursor = req.Cursor;
    return last;
  }
  NASFileDiffResponse page = std::move(file_diff_pages_.front());
  file_diff_pages_.pop_front();
  return page;
}

Result<Json> MockClient::ListNASTasks(const Context&, const NASProgressRequest&) {
  Json out = succeeded();
  out["list"] = Json::array();
  return out;
}

Status MockClient::Move(const Context&, const std::string& src, const std::string& dst_dir) {
  std::lock_guard lock(mu_);
  for (auto& e : files_) {
    // Only the path changes; the name stays.
    if (e.Path == src) e.Path = path::Join(dst_dir, e.Name);
  }
  return {};
}

Result<Json> MockClient::OperateNASTask(const Context&, const NASOperateRequest&) {
  return succeeded();
}

Status MockClient::Rename(const Context&, const std::string& path, const std::string& new_name) {
  std::lock_guard lock(mu_);
  for (auto& e : files_) {
    if (e.Path != path) continue;
    e.Name = new_name;
    e.Path = path::Join(path::Dir(path), new_name);
  }
  return {};
}

// The key is recorded but does not filter; every entry is returned.
Result<std::vector<FileEntry>> MockClient::SearchFiles(const Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  search_requests_.push_back(key);
  return files_;
}

Status MockClient::UploadFile(const Context& ctx, const std::string& local_path,
                              const std::string& remote_path, const ProgressFunc& progress) {
  struct stat info {};
  // A missing local file fails before any progress, and nothing is added.
  if (::stat(local_path.c_str(), &info) != 0) return Fail(PathError("stat", local_path, errno));
  const std::int64_t size = info.st_size;
  // The size feeds only the progress figures and the new entry.
  if (auto st = reportSteps(ctx, {20, 45, 70, 100}, size, progress); !st) return st;

  // The lock is taken after the waits, so other calls are not blocked while progress runs.
  std::lock_guard lock(mu_);
  // The new entry goes to the front with FsID equal to the list size plus one; an entry already at
  // that path is kept alongside it.
  files_.insert(files_.begin(), {.FsID = static_cast<std::int64_t>(files_.size()) + 1,
                                 .Path = remote_path,
                                 .Name = path::Base(remote_path),
                                 .Size = size});
  return {};
}

std::vector<FileEntry> MockClient::Files() const {
  std::lock_guard lock(mu_);
  return files_;
}

void MockClient::SetFiles(std::vector<FileEntry> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

std::vector<std::string> MockClient::SearchRequests() const {
  std::lock_guard lock(mu_);
  return search_requests_;
}

std::vector<NASFileDiffRequest> MockClient::FileDiffRequests() const {
  std::lock_guard lock(mu_);
  return file_diff_requests_;
}

void MockClient::QueueFileDiffPage(NASFileDiffResponse page) {
  std::lock_guard lock(mu_);
  file_diff_pages_.push_back(std::move(page));
}

std::vector<NASFileDiffResponse> MockClient::FileDiffPages() const {
  std::lock_guard lock(mu_);
  // Pages are copied oldest first, the order ListNASFileDiff hands them out.
  return {file_diff_pages_.begin(), file_diff_pages_.end()};
}

std::vector<NASUploadRequest> MockClient::UploadRequests() const {
  std::lock_guard lock(mu_);
  return upload_requests_;
}

std::vector<NASDownloadRequest> MockClient::DownloadRequests() const {
  std::lock_guard lock(mu_);
  return download_requests_;
}

std::vector<FileEntry> DemoSeed() {
  return {
      {.FsID = 1, .Path = "/示例文档.txt", .Name = "示例文档.txt", .Size = 128, .Modified = kSeedModified},
      {.FsID = 2, .Path = "/照片", .Name = "照片", .IsDir = true, .Modified = kSeedModified},
  };
}

// Each call builds a separate client holding a fresh copy of the seed.
std::shared_ptr<MockClient> NewDemoClient() { return std::make_shared<MockClient>(DemoSeed()); }

}  // namespace nimbrel::pan
