// NAS task operations of BaiduClient: requests to the cloud's NAS service
// (/rest/2.0/xpan/nas), answered with the service's JSON object.
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/query.h"
#include "base/strings.h"
#include "pan/baidu_client.h"
#include "pan/baidu_internal.h"

namespace nimbrel::pan {
namespace {

// Sent as iot_version when the request's own version is blank after trimming.
constexpr const char kDefaultIOTVersion[] = "kelvane-dev-1.0";
// Sent as apiver by the upload and download tasks only.
constexpr const char kAPIVersion[] = "v1";

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Wall-clock milliseconds since the epoch; used as the request id when RID is 0.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Compact JSON as the service expects it ("<", ">", "&" escaped).
template <typename J>
std::string CompactJSON(const J& value) {
  std::string text = WriteJSON(value);
  text.pop_back();  // the trailing newline
  return text;
}

// 0 stands for "unset", so an explicit 0 is never sent for these parameters; e.g. RType 0 becomes
// 1.
std::int64_t OrDefault(std::int64_t value, std::int64_t fallback) { return value == 0 ? fallback : value; }

// Integers beyond the 64-bit range arrive as floating-point numbers.
constexpr double kInt64Bound = 9.2233720368547758e18;

// Only whole floats of magnitude at least 2^63 count: 1e19 does, while 2.5 and 1e3 do not.
bool IsHugeInteger(const Json& v) {
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::trunc(d) == d && std::fabs(d) >= kInt64Bound;
}

// A number read as a signed 64-bit integer: fractions give 0, values out
// of range the nearest limit; anything that is not a number gives 0.
std::int64_t TolerantInt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  const Json& v = *it;
  // Unsigned is checked first because the library also reports unsigned values as integers;
  // 18446744073709551615 clamps to the maximum.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Only huge whole floats clamp; 2.5 and strings such as "5" fall through to 0.
  if (IsHugeInteger(v)) {
    return v.get<double>() > 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
  }
  return 0;
}

// true for a non-zero integer (of any size) or the boolean true.
bool TolerantFlag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  // A float counts only when huge, so 1.0 and the string "true" both give false.
  return IsHugeInteger(v);
}

// A text, or a number's decimal text; "" for anything else.
std::string TextOrNumber(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Numbers keep their JSON spelling, e.g. a cursor of 123 becomes "123".
  if (it->is_number()) return it->dump();
  return "";
}

// Never fails: wrong kinds read as 0, "" or false, a missing or non-array file_diff gives no
// items, and items that are not objects are skipped.
NASFileDiffResponse DecodeFileDiff(const Json& answer) {
  NASFileDiffResponse out;
  out.Cursor = TextOrNumber(answer, "cursor");
  out.HasMore = TolerantFlag(answer, "has_more");
  auto list = answer.find("file_diff");
  if (list == answer.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    NASFileDiffItem d;
    d.Category = TolerantInt(item, "category");
    d.CTime = TolerantInt(item, "ctime");
    d.FsID = TolerantInt(item, "fs_id");
    d.IsDelete = TolerantInt(item, "isdelete");
    d.IsDir = TolerantInt(item, "isdir");
    d.MD5 = TextOrNumber(item, "md5");
    d.MTime = TolerantInt(item, "mtime");
    d.Path = TextOrNumber(item, "path");
    d.Size = TolerantInt(item, "size");
    out.Items.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Result<Json> BaiduClient::nasRequest(const Context& ctx, const char* http_method, query::Values params,
                                     const query::Values& form, const std::string& iot_version) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  // A missing device source and a blank device id both fail, after the token lookup and before any
  // request.
  std::string device = deviceID ? Trimmed(deviceID()) : "";
  if (device.empty()) return Fail("missing device_id");
  std::string iot = Trimmed(iot_version);
  // The common parameters are appended after the caller's, which is why params is taken by value.
  params.emplace_back("access_token", *token);
  params.emplace_back("device_id", device);
  params.emplace_back("iot_version", iot.empty() ? kDefaultIOTVersion : iot);

  net::ClientRequest req;
  req.method = http_method;
  req.url = hosts_.api_url + "/rest/2.0/xpan/nas?" + query::Encode(params);
  req.headers.Set("Accept", "application/json; charset=UTF-8");
  // Only POST carries the form; a form passed with GET is dropped.
  if (req.method == "POST") {
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = query::Encode(form);
  }
  auto resp = httpClient->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Any status other than 1xx or 2xx fails, with the status text and the trimmed body in the
  // message.
  if (resp->status > 299) {
    return Fail(fmt::format("nas request failed: {}: {}", resp->status_text,
                            strings::TrimSpace(resp->body)));
  }
  auto answer = ParseJSON(resp->body);
  if (!answer) return Fail(answer.error());
  // Only the kind is checked; the errno inside the object is not read here.
  if (!answer->is_object()) return Fail(baidu::NotAnObject(*answer, "map[string]interface {}"));
  return answer;
}

Result<Json> BaiduClient::CreateNASUploadTask(const Context& ctx, const NASUploadRequest& req) {
  // The argument checks run before nasRequest looks up the token or device id, so they fail
  // without any lookup or request.
  if (req.List.empty()) return Fail("upload list is required");
  if (Trimmed(req.TargetPath).empty()) return Fail("target_path is required");
  // OrderedJson keeps "path" before "filesize" in each item.
  OrderedJson list = OrderedJson::array();
  for (const auto& item : req.List) {
    list.push_back(OrderedJson{{"path", item.Path}, {"filesize", item.FileSize}});
  }
  query::Values params = {{"method", "upload"},
                          {"apiver", kAPIVersion},
                          {"rtype", std::to_string(OrDefault(req.RType, 1))},
                          {"rid", std::to_string(OrDefault(req.RID, NowMillis()))}};
  if (!req.AutoSync.empty()) params.emplace_back("auto_sync", req.AutoSync);
  // UseLocalMTime is sent whenever it is set, even to 0, while AutoSync is sent only when
  // non-empty.
  if (req.UseLocalMTime) params.emplace_back("use_local_mtime", std::to_string(*req.UseLocalMTime));
  query::Values form = {{"list", CompactJSON(list)},
                        {"is_abs", std::to_string(req.IsAbs)},
                        {"target_path", req.TargetPath}};
  return nasRequest(ctx, "POST", std::move(params), form, req.IOTVersion);
}

Result<Json> BaiduClient::CreateNASDownloadTask(const Context& ctx, const NASDownloadRequest& req) {
  if (req.FSIDs.empty()) return Fail("fs_ids is required");
  if (Trimmed(req.SavePath).empty()) return Fail("save_path is required");
  // type is fixed at "2" for downloads, while rtype and rid take the same defaults as in uploads.
  query::Values params = {{"method", "download"},
                          {"apiver", kAPIVersion},
                          {"type", "2"},
                          {"rtype", std::to_string(OrDefault(req.RType, 1))},
                          {"rid", std::to_string(OrDefault(req.RID, NowMillis()))}};
  if (!req.AutoSync.empty()) params.emplace_back("auto_sync", req.AutoSync);
  if (req.UseLocalMTime) params.emplace_back("use_local_mtime", std::to_string(*req.UseLocalMTime));
  query::Values form = {{"fs_ids", CompactJSON(Json(req.FSIDs))}, {"save_path", req.SavePath}};
  return nasRequest(ctx, "POST", std::move(params), form, req.IOTVersion);
}

Result<Json> BaiduClient::ListNASTasks(const Context& ctx, const NASProgressRequest& req) {
  // No argument checks here; status is sent even when 0, while type defaults to 2.
  query::Values params = {{"method", "progress"},
                          {"type", std::to_string(OrDefault(req.Type, 2))},
                          {"status", std::to_string(req.Status)}};
  return nasRequest(ctx, "GET", std::move(params), {}, req.IOTVersion);
}

Result<Json> BaiduClient::OperateNASTask(const Context& ctx, const NASOperateRequest& req) {
  // Only a zero task id is rejected; action is sent as given.
  if (req.TaskID == 0) return Fail("task_id is required");
  query::Values params = {{"method", "operate"},
                          {"task_id", std::to_string(req.TaskID)},
                          {"action", std::to_string(req.Action)}};
  return nasRequest(ctx, "GET", std::move(params), {}, req.IOTVersion);
}

Result<Json> BaiduClient::BatchNASTasks(const Context& ctx, const NASBatchRequest& req) {
  query::Values params = {{"method", "batch"},
                          {"action", std::to_string(OrDefault(req.Action, 2))},
                          {"type", std::to_string(OrDefault(req.Type, 2))},
                          {"status", std::to_string(req.Status)}};
  query::Values form;
  // task_ids is left out when empty, but auto_sync is always sent.
  if (!req.TaskIDs.empty()) form.emplace_back("task_ids", CompactJSON(Json(req.TaskIDs)));
  form.emplace_back("auto_sync", std::to_string(req.AutoSync));
  return nasRequest(ctx, "POST", std::move(params), form, req.IOTVersion);
}

Result<NASFileDiffResponse> BaiduClient::ListNASFileDiff(const Context& ctx,
                                                         const NASFileDiffRequest& req) {
  // The path is sent untrimmed; only the cursor is trimmed, and it is sent only when not blank.
  if (Trimmed(req.Path).empty()) return Fail("path is required");
  query::Values params = {{"method", "file_diff"}, {"path", req.Path}};
  if (std::string cursor = Trimmed(req.Cursor); !cursor.empty()) params.emplace_back("cursor", cursor);
  auto answer = nasRequest(ctx, "GET", std::move(params), {}, req.IOTVersion);
  if (!answer) return Fail(answer.error());
  // Request failures are returned unchanged; an answer that is an object always decodes.
  return DecodeFileDiff(*answer);
}

}  // namespace nimbrel::pan
