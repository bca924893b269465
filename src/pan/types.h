// Records that cross the cloud drive contract (see client.h).
//
// Integers are signed 64-bit unless a field says otherwise. Remote paths are
// absolute, "/"-separated and lexically clean.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace nimbrel {
class JsonWriter;
}

namespace nimbrel::pan {

// One remote file or folder.
struct FileEntry {
  std::int64_t FsID = 0;  // the cloud's file id; JSON "fs_id", left out when 0
  std::string Path;       // absolute remote path
  std::string Name;       // last element of Path
  bool IsDir = false;
  std::int64_t Size = 0;      // bytes; 0 for folders
  std::int64_t Modified = 0;  // Unix seconds

  bool operator==(const FileEntry&) const = default;
};

// JSON form: "fs_id" (omitted when 0), "path", "name", "is_dir", "size",
// "modified", in this order. WriteFileEntry writes the same object straight
// into `out`, for long lists.
OrderedJson ToJSON(const FileEntry& entry);
void WriteFileEntry(JsonWriter& out, const FileEntry& entry);

// The account as shown to the user.
struct UserProfile {
  std::string UserID;  // "user_id", omitted when empty
  std::string UserName;
  std::string Avatar;
  bool VIP = false;   // "vip", omitted when false
  bool SVIP = false;  // "svip", omitted when false
  std::int64_t Total = 0;
  std::int64_t Used = 0;

  bool operator==(const UserProfile&) const = default;
};

// JSON form: "user_id"?, "user_name", "avatar", "vip"?, "svip"?, "total", "used".
OrderedJson ToJSON(const UserProfile& profile);

// What a progress callback receives.
struct TransferProgress {
  std::int64_t Percent = 0;  // 0..100
  std::int64_t Transferred = 0;
  std::int64_t Total = 0;

  bool operator==(const TransferProgress&) const = default;
};

// May be empty; callers test before calling. Runs on the transfer's thread.
using ProgressFunc = std::function<void(const TransferProgress&)>;

// --- NAS task records (wire form in the real client) ----------------------
// A value of 0, empty text or an absent optional means "use the default" or
// "do not send".

struct NASUploadItem {
  std::string Path;           // JSON "path": absolute file path on the NAS
  std::int64_t FileSize = 0;  // JSON "filesize"
};

struct NASUploadRequest {
  std::vector<NASUploadItem> List;
  std::int64_t IsAbs = 0;
  std::string TargetPath;  // remote folder
  std::int64_t RType = 0;
  std::int64_t RID = 0;
  std::string IOTVersion;
  std::string AutoSync;
  std::optional<std::int64_t> UseLocalMTime;
};

struct NASDownloadRequest {
  std::vector<std::int64_t> FSIDs;
  std::string SavePath;  // local target on the NAS (folder or full file path)
  std::int64_t RType = 0;
  std::int64_t RID = 0;
  std::string IOTVersion;
  std::string AutoSync;
  std::optional<std::int64_t> UseLocalMTime;
};

struct NASProgressRequest {
  std::int64_t Type = 0;
  std::int64_t Status = 0;
  std::string IOTVersion;
};

struct NASOperateRequest {
  std::uint64_t TaskID = 0;
  std::int64_t Action = 0;
  std::string IOTVersion;
};

struct NASBatchRequest {
  std::vector<std::uint64_t> TaskIDs;
  std::int64_t Action = 0;
  std::int64_t Type = 0;
  std::int64_t Status = 0;
  std::int64_t AutoSync = 0;  // an integer here, not text
  std::string IOTVersion;
};

struct NASFileDiffRequest {
  std::string Path;
  std::string Cursor;
  std::string IOTVersion;
};

struct NASFileDiffItem {
  std::int64_t Category = 0;
  std::int64_t CTime = 0;
  std::int64_t FsID = 0;
  std::int64_t IsDelete = 0;
  std::int64_t IsDir = 0;
  std::string MD5;
  std::int64_t MTime = 0;
  std::string Path;
  std::int64_t Size = 0;
};

struct NASFileDiffResponse {
  std::string Cursor;
  bool HasMore = false;
  std::vector<NASFileDiffItem> Items;
};

// Sources handed to the real client.
// The access token for one request, or the reason there is none.
using AccessTokenSource = std::function<Result<std::string>(const Context&)>;
// The registered NAS device id ("" when none).
using DeviceIDSource = std::function<std::string()>;

}  // namespace nimbrel::pan
