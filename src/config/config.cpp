/*
 * Loads, validates and saves the App record. Load and each Save* take the lock from FileMutex once
 * and then call the unlocked loadLocked and saveLocked, so SaveSyncTasks and SaveOAuthDeviceID
 * read, change and write under one lock hold. loadLocked lays the YAML over Default(), fills the
 * not-stored OAuth fields and the device address, and expands "~" in the directory fields;
 * saveLocked validates before writing.
 */
#include "config/config.h"

#include <cstdlib>
#include <mutex>

#include "base/atomic_file.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config_yaml.h"
#include "config/json_file.h"
#include "global/global.h"

namespace nimbrel::config {
namespace {


// The roots list of earlier releases, replaced by "/mnt" when loaded.
const std::vector<std::string> kLegacyDefaultLocalFSRoots = {"/mnt", "/tmp/mountd", "/overlay",
                                                             "/tmp"};

// Serialises every read-change-write of "config.yaml" in this process.
std::mutex& FileMutex() {
  // A function-local static is created once, on first call, even with concurrent first callers.
  static std::mutex mu;
  return mu;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string EnvTrimmed(const char* name) {
  // The view points into the temporary from Env, so it is copied into a string within the same
  // expression.
  return std::string(strings::TrimSpace(Env(name)));
}

void FillIfEmpty(std::string& field, const std::string& built_in) {
  // A field holding anything, even only blanks, is kept as it is.
  if (field.empty()) field = strings::TrimSpace(built_in);
}

void applyGlobalOAuthDefaults(App& app) {
  OAuthConfig& o = app.OAuth;
  FillIfEmpty(o.AppID, global::APP_ID());
  FillIfEmpty(o.AppName, global::APP_NAME());
  FillIfEmpty(o.ClientID, global::CLIENT_ID());
  FillIfEmpty(o.ClientSecret, global::CLIENT_SECRET());
  FillIfEmpty(o.DeviceType, global::DEVICE_TYPE());
  if (o.DeviceAddr.empty()) o.DeviceAddr = EnvTrimmed("BAIDU_NAS_MACID");
}

void normalizePaths(App& app) {
  app.DataDir = ExpandHomePath(app.DataDir);
  app.DefaultDownloadDir = ExpandHomePath(app.DefaultDownloadDir);
  app.ShareTempDir = ExpandHomePath(app.ShareTempDir);
}

// Save without taking the lock (the caller holds it).
Status saveLocked(const std::string& path, const App& app) {
  if (auto st = app.Validate(); !st) return st;
  // Writes the whole record as encoded by EncodeYAML, not only changed keys.
  return internal::WriteDataFile(path, EncodeYAML(app), kDataFileMode);
}

// Load without taking the lock (the caller holds it).
Result<App> loadLocked(const std::string& path) {
  App app = Default();
  auto text = ReadFile(path);
  if (!text) {
    // Only a missing file is created; other read errors are returned.
    if (!text.error().is(Error::Kind::kNotFound)) return Fail(text.error());
    applyGlobalOAuthDefaults(app);
    normalizePaths(app);
    // The new file gets the filled and expanded record, of which only the stored keys are written.
    if (auto st = saveLocked(path, app); !st) return Fail(st.error());
    return app;
  }
  if (auto st = DecodeYAML(*text, app); !st) return Fail(st.error());
  applyGlobalOAuthDefaults(app);
  normalizePaths(app);
  // Exact comparison: only the old four roots in that order match; {"/tmp", "/mnt"} is kept.
  if (app.LocalFSRoots == kLegacyDefaultLocalFSRoots) app.LocalFSRoots = {"/mnt"};
  if (auto st = app.Validate(); !st) return Fail(st.error());
  return app;
}

}  // namespace

Status App::Validate() const {
  if (ListenAddr.empty()) return Fail("listen_addr is required");
  if (DataDir.empty()) return Fail("data_dir is required");
  if (ShareTempDir.empty()) return Fail("share_temp_dir is required");
  if (TransferWorkers < 1) return Fail("transfer_workers must be greater than 0");
  if (TransferMaxRetries < 0) return Fail("transfer_max_retries must be 0 or greater");
  return {};
}

App Default() {
  App app;
  app.ListenAddr = "0.0.0.0:10780";
  app.DataDir = "data";
  app.DefaultDownloadDir = path::Join(app.DataDir, "downloads");
  app.LocalFSRoots = {"/mnt"};
  app.ShareTempDir = path::Join(app.DataDir, "runtime", "share-temp");
  app.TransferWorkers = 2;
  app.TransferMaxRetries = 1;
  return app;
}

Result<App> Load(const std::string& path) {
  std::lock_guard lock(FileMutex());
  return loadLocked(path);
}

Status Save(const std::string& path, const App& app) {
  std::lock_guard lock(FileMutex());
  return saveLocked(path, app);
}

Status SaveSyncTasks(const std::string& path, const std::vector<SyncTaskConfig>& tasks) {
  std::lock_guard lock(FileMutex());
  // May create the file with defaults first; the tasks are then written by a second save.
  auto app = loadLocked(path);
  if (!app) return Fail(app.error());
  app->SyncTasks = tasks;
  return saveLocked(path, *app);
}

Status SaveOAuthDeviceID(const std::string& path, std::string_view device_id) {
  std::lock_guard lock(FileMutex());
  auto app = loadLocked(path);
  if (!app) return Fail(app.error());
  const std::string id(strings::TrimSpace(device_id));
  if (id.empty()) return Fail("device_id is empty");
  if (id == app->OAuth.DeviceID) return {};
  app->OAuth.DeviceID = id;
  return saveLocked(path, *app);
}

Status EnsureDataDirs(const std::string& data_dir) {
  for (const std::string& dir : {data_dir, path::Join(data_dir, "runtime"),
                                 path::Join(data_dir, "runtime", "share-temp"),
                                 path::Join(data_dir, "downloads")}) {
    if (auto st = MkdirAll(dir, kDataDirMode); !st) return st;
  }
  return {};
}

std::string ExpandHomePath(const std::string& p) {
  const std::string_view trimmed = strings::TrimSpace(p);
  // Trimming is only for the test; text without "~" comes back with its blanks.
  if (trimmed != "~" && !trimmed.starts_with("~/")) return p;
  const std::string home = Env("HOME");
  if (strings::TrimSpace(home).empty()) return p;
  if (trimmed == "~") return home;
  // HOME=/home/u and " ~/x/../y " give Join("/home/u", "x/../y") == "/home/u/y".
  return path::Join(home, trimmed.substr(2));
}

void ApplyNASUSBPath(App& app, std::string_view usb_path) {
  const std::string_view trimmed = strings::TrimSpace(usb_path);
  if (trimmed.empty() || trimmed.front() != '/') return;
  const std::string usb = path::Clean(trimmed);
  if (usb == "/" || usb == "/mnt") return;
  std::vector<std::string> roots = {usb};
  for (const std::string& root : app.LocalFSRoots) {
    // Matches on the cleaned, trimmed form but keeps other roots as written: roots {"/mnt",
    // "/media/usb/"} with "/media/usb" give {"/media/usb", "/mnt"}.
    if (path::Clean(strings::TrimSpace(root)) != usb) roots.push_back(root);
  }
  app.LocalFSRoots = std::move(roots);
}

}  // namespace nimbrel::config
