// FakeCloud: an in-process stand-in for the cloud platform's four hosts
// (OAuth, API, upload, site), each a net::Server on an ephemeral loopback
// port. It answers like the real platform (HTTP 200 with a non-zero "errno"
// for business failures, 64-bit ids as JSON numbers) and models a small
// drive: folders, files with their bytes, uploads assembled from parts,
// rapid upload by block MD5 list, download links that serve the bytes.
//
//   testing::FakeCloud cloud;
//   cloud.AddFile("/docs/a.txt", "hello");
//   auto client = pan::NewBaiduClient(token_source, device_source, cloud.Hosts());
//   ...
//   auto calls = cloud.Requests("/rest/2.0/xpan/file");   // what arrived, in order
//
// Routes are keyed by host, HTTP method, path and the "method" query value
// ("" matches any); a path ending in "/" also matches every path below it. Each default route is one entry of the table built in
// the constructor; tests replace one with Handle() or put faults in front
// of it with InjectFault(). Adding an endpoint is one Handle() call.
// "POST /sink" on every host drains and counts a body without keeping it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/query.h"
#include "global/global.h"
#include "net/http.h"
#include "net/server.h"

namespace nimbrel::testing {

enum class CloudHost { kOAuth, kAPI, kUpload, kSite };

// One field of a multipart/form-data body.
struct MultipartField {
  std::string name;
  std::string filename;      // "" for plain fields
  std::string content_type;  // "" when the part announced none
  std::string content;       // left empty for file parts when bodies are not kept
};

// A request as the fake received it.
struct RecordedRequest {
  CloudHost host = CloudHost::kAPI;
  std::string method;          // "POST"
  std::string path;            // decoded path
  std::string raw_query;       // as sent
  query::Values query;         // in the order sent
  net::Headers headers;
  std::string body;            // raw body (not kept for multipart when keep_bodies is off)
  query::Values form;          // url-encoded body fields, in order
  std::vector<MultipartField> multipart;

  std::string Query(std::string_view key) const { return query::Get(query, key); }
  std::string Form(std::string_view key) const { return query::Get(form, key); }
  // Keys of the query in the order sent.
  std::vector<std::string> QueryKeys() const;
};

// One entry of the modelled drive.
struct DriveEntry {
  std::int64_t fs_id = 0;
  std::string path;
  bool is_dir = false;
  std::shared_ptr<const std::string> bytes;  // file content (null for folders)
  std::string disk_path;                     // content served from this local file instead
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::vector<std::string> block_md5s;  // per 4 MiB block, lower-case hex
};

// An answer put in front of a route.
struct Fault {
  int status = 200;
  // When set (and `body` is empty) the body is
  // {"errno":N,"errmsg":..,"request_id":..} (errmsg left out when empty).
  std::optional<std::int64_t> errno_value{};
  std::string errmsg{};
  std::string body{};  // answer body as given; "" with no errno: empty body
  std::string content_type = "application/json; charset=utf-8";
  // Wait before answering (cut short when the client goes away).
  std::chrono::milliseconds delay{0};
  // With only a delay set, the route answers normally after it.
  bool delay_only = false;
  int times = 1;  // requests it applies to; -1 for all
};

struct FakeCloudOptions {
  // Keep raw request bodies and part bytes in the log. Off for large
  // transfers (benchmarks): file parts are then counted, not kept.
  bool keep_bodies = true;
  // Check each uploaded part (MD5 in the answer, assembly on create). Off,
  // part bytes are drained and dropped and create trusts the block list.
  bool keep_uploads = true;
  // Answer a pre-create as a rapid upload when the drive already holds a
  // file with the same blocks.
  bool rapid_upload = true;
};

class FakeCloud {
 public:
  using Route = std::function<void(const RecordedRequest& req, net::ResponseWriter& w)>;

  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Base URLs of the four hosts ("http://127.0.0.1:<port>"), for
  // pan::NewBaiduClient and the other clients; share_alt_host is kept.
  global::CloudHosts Hosts() const;
  std::string URL(CloudHost host) const;
  // Sets NIMBREL_OAUTH_URL, NIMBREL_API_URL, NIMBREL_UPLOAD_URL and
  // NIMBREL_SITE_URL to this fake (for a started executable).
  void ExportEnvironment() const;

  // Routes. `api_method` is the "method" query value; "" matches any.
  void Handle(CloudHost host, std::string http_method, std::string path, std::string api_method,
              Route route);
  void InjectFault(CloudHost host, std::string http_method, std::string path,
                   std::string api_method, Fault fault);

  // The request log.
  std::vector<RecordedRequest> Requests() const;
  // Requests whose path is `path` (and "method" query value, when given).
  std::vector<RecordedRequest> Requests(std::string_view path, std::string_view api_method = "") const;
  void ClearRequests();

  // The drive. Paths are absolute; missing parent folders are created.
  std::int64_t AddFolder(const std::string& path);
  std::int64_t AddFile(const std::string& path, std::string bytes, std::int64_t mtime = 1700000000);
  // A file whose bytes are read from a local file when downloaded.
  std::int64_t AddFileFromDisk(const std::string& path, const std::string& local_path,
                               const std::vector<std::string>& block_md5s);
  std::optional<DriveEntry> Find(const std::string& path) const;
  // File content, nullopt for missing entries and folders.
  std::optional<std::string> ReadFile(const std::string& path) const;
  std::vector<DriveEntry> Entries() const;

  // What the account routes answer (uinfo and quota bodies).
  void SetUserInfo(Json uinfo);
  void SetQuota(Json quota);

  // OAuth and devices. The token endpoint exchanges each code added here
  // once for a new token pair of the account whose uinfo answer is `uinfo`;
  // uinfo then answers with that account for the pair's access token (the
  // SetUserInfo body for any other token). A refresh uses up its refresh
  // token and yields a new pair of the same account. Unknown codes and used
  // refresh tokens get HTTP 400 with "error" and "error_description".
  void AddAuthorizationCode(const std::string& code, Json uinfo);
  // "expires_in" of the token answers that follow (default 2592000).
  void SetTokenLifetime(std::int64_t seconds);
  // The "device_id" that device registration answers (default
  // "104771607rs1607808"); binding answers errno 0.
  void SetRegisteredDeviceID(std::string device_id);

  // Helpers for routes.
  static void Reply(net::ResponseWriter& w, int status, const Json& body);
  static void ReplyText(net::ResponseWriter& w, int status, std::string_view content_type,
                        std::string_view body);
  // A fresh request id above 2^53, as the platform's are.
  std::uint64_t NextRequestID();
  // The lower-case hex MD5 of `bytes`.
  static std::string MD5Hex(std::string_view bytes);
  // The MD5 list of `bytes` in 4 MiB blocks (one entry for empty input).
  static std::vector<std::string> BlockMD5s(std::string_view bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::testing
