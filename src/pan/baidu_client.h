// BaiduClient: the Client contract over the Baidu Netdisk open platform.
//
// File operations, file creation and the part uploads go through the REST
// layer (openapi/); user information, quota, upload pre-creation, the
// download itself and the NAS task service are requests this client builds
// and sends with its own HTTP client. Every operation asks the access-token
// source first; its error is returned unchanged and nothing is sent.
//
// The platform answers most business failures with status 200 and a
// non-zero "errno" in the body. The file operations and the upload read it:
// such an answer fails with "<errmsg> (errno: N)", or "errno: N" when there
// is no errmsg (for a file-manager "errno" 12, N is the first non-zero
// "info[].errno"). The NAS task operations pass the answer through.
//
// Immutable after construction; safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "global/global.h"
#include "net/http_client.h"
#include "openapi/api_client.h"
#include "pan/client.h"

namespace nimbrel::pan {

namespace baidu {
struct RawUserInfo;
}  // namespace baidu

class BaiduClient final : public Client {
 public:
  // `device_id` may be empty (then the NAS operations fail with
  // "missing device_id"). Hosts are the platform's base URLs.
  BaiduClient(AccessTokenSource token_source, DeviceIDSource device_id,
              const global::CloudHosts& hosts);

  Result<Json> BatchNASTasks(const Context& ctx, const NASBatchRequest& req) override;
  Status Copy(const Context& ctx, const std::string& src, const std::string& dst_dir) override;
  Status CreateFolder(const Context& ctx, const std::string& parent,
                      const std::string& name) override;
  Result<Json> CreateNASDownloadTask(const Context& ctx, const NASDownloadRequest& req) override;
  Result<Json> CreateNASUploadTask(const Context& ctx, const NASUploadRequest& req) override;
  Status Delete(const Context& ctx, const std::string& path) override;
  Status DownloadFile(const Context& ctx, const std::string& remote_path,
                      const std::string& local_target, const ProgressFunc& progress) override;
  Result<UserProfile> GetMembership(const Context& ctx) override;
  Result<UserProfile> GetProfile(const Context& ctx) override;
  Result<Json> GetUserInfoRaw(const Context& ctx) override;
  Result<std::vector<FileEntry>> ListFiles(const Context& ctx, const std::string& dir) override;
  Result<NASFileDiffResponse> ListNASFileDiff(const Context& ctx,
                                              const NASFileDiffRequest& req) override;
  Result<Json> ListNASTasks(const Context& ctx, const NASProgressRequest& req) override;
  Status Move(const Context& ctx, const std::string& src, const std::string& dst_dir) override;
  Result<Json> OperateNASTask(const Context& ctx, const NASOperateRequest& req) override;
  Status Rename(const Context& ctx, const std::string& path, const std::string& new_name) override;
  Result<std::vector<FileEntry>> SearchFiles(const Context& ctx, const std::string& key) override;
  Status UploadFile(const Context& ctx, const std::string& local_path,
                    const std::string& remote_path, const ProgressFunc& progress) override;

 private:
  // GET `url` with "Accept: application/json; charset=UTF-8"; a status of
  // 300 or more fails with "baidu api failed: <trimmed body>".
  Result<Json> getJSON(const Context& ctx, const std::string& url);
  Result<std::pair<Json, baidu::RawUserInfo>> getUserInfo(const Context& ctx);
  Status fileManager(const Context& ctx, const char* opera, const std::string& filelist,
                     bool overwrite);
  Result<std::pair<std::string, bool>> precreateUpload(const Context& ctx, const std::string& token,
                                                       const std::string& remote_path,
                                                       std::int64_t size,
                                                       const std::string& block_list);
  Status uploadPart(const Context& ctx, const std::string& token, const std::string& remote_path,
                    const std::string& upload_id, std::int64_t index, std::string_view bytes);
  Result<FileEntry> findFileByPath(const Context& ctx, const std::string& remote_path);
  // Sends one NAS service request (after the argument checks).
  Result<Json> nasRequest(const Context& ctx, const char* http_method, query::Values params,
                          const query::Values& form, const std::string& iot_version);

  AccessTokenSource tokenSource;
  DeviceIDSource deviceID;
  global::CloudHosts hosts_;
  openapi::APIClient api;
  std::unique_ptr<net::HttpClient> httpClient;
};

// The client for the platform at `hosts` (by default the hosts in force).
std::shared_ptr<BaiduClient> NewBaiduClient(AccessTokenSource token_source,
                                            DeviceIDSource device_id,
                                            const global::CloudHosts& hosts = global::Hosts());

}  // namespace nimbrel::pan
