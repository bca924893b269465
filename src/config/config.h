// The service's settings record `App` and its file "config.yaml".
//
// The record is loaded once at startup; afterwards only SaveSyncTasks and
// SaveOAuthDeviceID write the file. Every write replaces the file
// atomically, and writers in different threads are serialised by one
// process-wide lock, so a save never interleaves with another save's read,
// change and write.
//
//   auto app = config::Load("data/config.yaml");
//   if (!app) return Fail(app.error());
//
// Fields marked "not stored" are never read from nor written to the file;
// they come from the defaults, the build-time settings, the environment and
// the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::config {

// OAuth client and NAS device settings.
struct OAuthConfig {
  std::string AppID;         // not stored; build-time APP_ID when empty
  std::string AppName;       // not stored; build-time APP_NAME when empty
  std::string ClientID;      // not stored; build-time CLIENT_ID when empty
  std::string ClientSecret;  // not stored; build-time CLIENT_SECRET when empty
  std::string DeviceType;    // not stored; build-time DEVICE_TYPE when empty
  std::string DeviceID;      // "device_id": set by device registration
  std::string DeviceAddr;    // "device_addr": BAIDU_NAS_MACID when empty
  std::string ProxyBaseURL;  // "proxy_base_url": empty means the cloud site

  bool operator==(const OAuthConfig&) const = default;
};

// The stored form of one sync task (keys in parentheses).
struct SyncTaskConfig {
  std::string ID;            // "id"
  std::string Name;          // "name"
  std::string LocalDir;      // "local_dir"
  std::string RemoteDir;     // "remote_dir"
  std::string Direction;     // "direction": "upload" or "download"
  bool Enabled = false;      // "enabled"
  std::int64_t IntervalSec = 0;  // "interval_sec"
  std::string LastResult;    // "last_result"
  std::string LastRunAt;     // "last_run_at": RFC 3339 or empty
  bool Running = false;      // "running"
  std::string DiffCursor;    // "diff_cursor"

  bool operator==(const SyncTaskConfig&) const = default;
};

// The whole configuration.
struct App {
  std::string ListenAddr;          // not stored; "0.0.0.0:10780"
  std::string DataDir;             // not stored; "data"
  std::string DefaultDownloadDir;  // not stored; DataDir/downloads
  std::vector<std::string> LocalFSRoots;  // "local_fs_roots"; {"/mnt"}
  std::string ShareTempDir;        // not stored; DataDir/runtime/share-temp
  std::int64_t TransferWorkers = 0;     // "transfer_workers"; 2
  std::int64_t TransferMaxRetries = 0;  // "transfer_max_retries"; 1
  OAuthConfig OAuth;                    // "oauth"
  std::vector<SyncTaskConfig> SyncTasks;  // "sync_tasks"; empty

  // The first rule that fails, in this order: "listen_addr is required",
  // "data_dir is required", "share_temp_dir is required",
  // "transfer_workers must be greater than 0",
  // "transfer_max_retries must be 0 or greater".
  Status Validate() const;

  bool operator==(const App&) const = default;
};

// The defaults, with the data directory "data" relative to the working
// directory (so data/downloads and data/runtime/share-temp).
App Default();

// Reads the file at `path` onto the defaults. A missing key keeps its
// default, unknown keys are ignored, a present sequence replaces the default
// as a whole and a present "oauth" mapping replaces only the keys it names.
// Then fills the not-stored OAuth fields from the build-time settings and an
// empty device address from BAIDU_NAS_MACID, and turns the roots list of
// earlier releases ("/mnt", "/tmp/mountd", "/overlay", "/tmp") into "/mnt".
// A missing file is created with the defaults. A file that was read is never
// rewritten here. Errors: read, YAML decoding or validation errors; the
// file is then left as it was.
Result<App> Load(const std::string& path);

// Validates `app` and replaces the file with every stored key of it,
// creating the parent directory (0755); the file gets 0644.
Status Save(const std::string& path, const App& app);

// Loads the file (creating it if missing), replaces its sync tasks with
// `tasks` in the given order and saves it.
Status SaveSyncTasks(const std::string& path, const std::vector<SyncTaskConfig>& tasks);

// Loads the file and stores `device_id` (trimmed) as "oauth.device_id".
// Errors: "device_id is empty" for a blank id; load and save errors. An id
// equal to the stored one leaves the file untouched.
Status SaveOAuthDeviceID(const std::string& path, std::string_view device_id);

// Creates (0755, with missing ancestors) the data directory, its "runtime"
// and "runtime/share-temp", then "downloads"; stops at the first error.
Status EnsureDataDirs(const std::string& data_dir);

// Expands a leading "~" ("~" alone or "~/rest") with the home directory
// ($HOME). Anything else, or an unknown home directory, gives `path`
// unchanged.
std::string ExpandHomePath(const std::string& path);

// Puts the NAS's USB mount point `usb_path` (from BAIDU_NAS_USB_PATH) first
// in the roots list, dropping roots that name the same directory. A blank
// or relative value, "/" and "/mnt" change nothing.
void ApplyNASUSBPath(App& app, std::string_view usb_path);

}  // namespace nimbrel::config
