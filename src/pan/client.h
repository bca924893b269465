// Client: the one way the rest of nimbrel reaches the cloud drive.
//
// Two implementations: BaiduClient (the open platform) and MockClient (the
// in-memory demo drive). Every operation takes the caller's context first;
// when it ends, requests in flight are abandoned and the context's error is
// returned. Failures are Errors whose messages callers show unchanged.
// Implementations are safe for concurrent calls.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pan/types.h"

namespace nimbrel::pan {

class Client {
 public:
  virtual ~Client() = default;

  // NAS tasks: the cloud's NAS service moves files by itself later; these
  // return the service's decoded answer.
  virtual Result<Json> BatchNASTasks(const Context& ctx, const NASBatchRequest& req) = 0;
  // Puts the entry at `src` into the folder `dst_dir` under its own name.
  virtual Status Copy(const Context& ctx, const std::string& src, const std::string& dst_dir) = 0;
  // Creates the folder parent/name.
  virtual Status CreateFolder(const Context& ctx, const std::string& parent,
                              const std::string& name) = 0;
  virtual Result<Json> CreateNASDownloadTask(const Context& ctx, const NASDownloadRequest& req) = 0;
  virtual Result<Json> CreateNASUploadTask(const Context& ctx, const NASUploadRequest& req) = 0;
  virtual Status Delete(const Context& ctx, const std::string& path) = 0;
  // Writes the remote file to `local_target` (a file, a folder, or "" for
  // the working folder), reporting progress; ends with a 100% report.
  virtual Status DownloadFile(const Context& ctx, const std::string& remote_path,
                              const std::string& local_target, const ProgressFunc& progress) = 0;
  virtual Result<UserProfile> GetMembership(const Context& ctx) = 0;
  virtual Result<UserProfile> GetProfile(const Context& ctx) = 0;
  virtual Result<Json> GetUserInfoRaw(const Context& ctx) = 0;
  // Entries directly inside `dir`, in the drive's order.
  virtual Result<std::vector<FileEntry>> ListFiles(const Context& ctx, const std::string& dir) = 0;
  virtual Result<NASFileDiffResponse> ListNASFileDiff(const Context& ctx,
                                                      const NASFileDiffRequest& req) = 0;
  virtual Result<Json> ListNASTasks(const Context& ctx, const NASProgressRequest& req) = 0;
  // Puts the entry at `src` into the folder `dst_dir` under its own name.
  virtual Status Move(const Context& ctx, const std::string& src, const std::string& dst_dir) = 0;
  virtual Result<Json> OperateNASTask(const Context& ctx, const NASOperateRequest& req) = 0;
  // Gives the entry at `path` the last element `new_name`, same folder.
  virtual Status Rename(const Context& ctx, const std::string& path,
                        const std::string& new_name) = 0;
  // Entries anywhere in the drive matching `key`, in the drive's order.
  virtual Result<std::vector<FileEntry>> SearchFiles(const Context& ctx, const std::string& key) = 0;
  // Stores the local file at `remote_path` (the new file's full path),
  // reporting progress; ends with a 100% report.
  virtual Status UploadFile(const Context& ctx, const std::string& local_path,
                            const std::string& remote_path, const ProgressFunc& progress) = 0;
};

}  // namespace nimbrel::pan
