/*
 * Converts App to and from YAML with yaml-cpp. EncodeYAML writes the stored keys in a fixed order
 * with every string double-quoted; DecodeYAML parses the text and reads keys onto a copy of the
 * caller's App through the Read* helpers, which throw DecodeError on a shape or type mismatch.
 * DecodeYAML turns that and yaml-cpp's own exceptions into an Error and copies the result back
 * only when every key was read.
 */
#include "config/config_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace nimbrel::config {
namespace {

// --- writing ---------------------------------------------------------------

void EmitString(YAML::Emitter& out, const std::string& key, const std::string& value) {
  // Forcing double quotes keeps values such as "", "yes" or "123" strings when read back.
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

void EmitStrings(YAML::Emitter& out, const std::string& key,
                 const std::vector<std::string>& values) {
  out << YAML::Key << key << YAML::Value;
  // Flow style writes an empty list inline as [].
  if (values.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& v : values) out << YAML::DoubleQuoted << v;
  out << YAML::EndSeq;
}

void EmitSyncTask(YAML::Emitter& out, const SyncTaskConfig& t) {
  out << YAML::BeginMap;
  EmitString(out, "id", t.ID);
  EmitString(out, "name", t.Name);
  EmitString(out, "local_dir", t.LocalDir);
  EmitString(out, "remote_dir", t.RemoteDir);
  EmitString(out, "direction", t.Direction);
  // Booleans and integers go unquoted so convert<bool> and convert<int64_t> decode them on load.
  out << YAML::Key << "enabled" << YAML::Value << t.Enabled;
  out << YAML::Key << "interval_sec" << YAML::Value << t.IntervalSec;
  EmitString(out, "last_result", t.LastResult);
  EmitString(out, "last_run_at", t.LastRunAt);
  out << YAML::Key << "running" << YAML::Value << t.Running;
  EmitString(out, "diff_cursor", t.DiffCursor);
  out << YAML::EndMap;
}

// --- reading ---------------------------------------------------------------
// Mismatches throw DecodeError; DecodeYAML turns it into an Error.

struct DecodeError {
  std::string message;
};

[[noreturn]] void Mismatch(const YAML::Node& node, std::string_view key, std::string_view want) {
  const YAML::Mark mark = node.Mark();
  throw DecodeError{fmt::format("yaml: line {}: cannot decode {} into {} ({})", mark.line + 1,
                                node.IsScalar() ? "\"" + node.Scalar() + "\"" : "a collection",
                                want, key)};
}

void ReadString(const YAML::Node& map, std::string_view key, std::string& out) {
  const YAML::Node node = map[std::string(key)];
  // A missing key, or one written as null ("~" or nothing), keeps the current value, so the
  // defaults survive.
  if (!node.IsDefined() || node.IsNull()) return;
  // Any scalar is taken as text, so a number or boolean in a string field is read as written.
  if (!node.IsScalar()) Mismatch(node, key, "a string");
  out = node.Scalar();
}

template <typename T>
void ReadScalar(const YAML::Node& map, std::string_view key, std::string_view want, T& out) {
  const YAML::Node node = map[std::string(key)];
  if (!node.IsDefined() || node.IsNull()) return;
  T value;
  // Decoded into a local, so out changes only when the conversion succeeds; "1.5" for an integer
  // key fails.
  if (!node.IsScalar() || !YAML::convert<T>::decode(node, value)) Mismatch(node, key, want);
  out = value;
}

// A present sequence replaces the list; null empties it.
template <typename T, typename ReadItem>
void ReadList(const YAML::Node& map, std::string_view key, std::vector<T>& out,
              ReadItem read_item) {
  const YAML::Node node = map[std::string(key)];
  if (!node.IsDefined()) return;
  // Unlike a scalar key, null here empties the list instead of keeping the default.
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsSequence()) Mismatch(node, key, "a sequence");
  std::vector<T> items;
  for (const YAML::Node& item : node) items.push_back(read_item(item));
  out = std::move(items);
}

void ExpectMap(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) Mismatch(node, key, "a mapping");
}

SyncTaskConfig ReadSyncTask(const YAML::Node& node) {
  SyncTaskConfig t;
  // A null item gives a task with every field empty, false or 0.
  if (node.IsNull()) return t;
  ExpectMap(node, "sync_tasks");
  ReadString(node, "id", t.ID);
  ReadString(node, "name", t.Name);
  ReadString(node, "local_dir", t.LocalDir);
  ReadString(node, "remote_dir", t.RemoteDir);
  ReadString(node, "direction", t.Direction);
  ReadScalar(node, "enabled", "a boolean", t.Enabled);
  ReadScalar(node, "interval_sec", "an integer", t.IntervalSec);
  ReadString(node, "last_result", t.LastResult);
  ReadString(node, "last_run_at", t.LastRunAt);
  ReadScalar(node, "running", "a boolean", t.Running);
  ReadString(node, "diff_cursor", t.DiffCursor);
  return t;
}

void ReadApp(const YAML::Node& root, App& app) {
  ReadList(root, "local_fs_roots", app.LocalFSRoots, [](const YAML::Node& item) {
    if (item.IsNull()) return std::string();
    if (!item.IsScalar()) Mismatch(item, "local_fs_roots", "a string");
    return item.Scalar();
  });
  ReadScalar(root, "transfer_workers", "an integer", app.TransferWorkers);
  ReadScalar(root, "transfer_max_retries", "an integer", app.TransferMaxRetries);
  // A missing or null "oauth" keeps every OAuth field; only the three stored keys are read.
  if (const YAML::Node oauth = root["oauth"]; oauth.IsDefined() && !oauth.IsNull()) {
    ExpectMap(oauth, "oauth");
    ReadString(oauth, "device_id", app.OAuth.DeviceID);
    ReadString(oauth, "device_addr", app.OAuth.DeviceAddr);
    ReadString(oauth, "proxy_base_url", app.OAuth.ProxyBaseURL);
  }
  ReadList(root, "sync_tasks", app.SyncTasks, ReadSyncTask);
}

}  // namespace

std::string EncodeYAML(const App& app) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  EmitStrings(out, "local_fs_roots", app.LocalFSRoots);
  out << YAML::Key << "transfer_workers" << YAML::Value << app.TransferWorkers;
  out << YAML::Key << "transfer_max_retries" << YAML::Value << app.TransferMaxRetries;
  out << YAML::Key << "oauth" << YAML::Value << YAML::BeginMap;
  EmitString(out, "device_id", app.OAuth.DeviceID);
  EmitString(out, "device_addr", app.OAuth.DeviceAddr);
  EmitString(out, "proxy_base_url", app.OAuth.ProxyBaseURL);
  out << YAML::EndMap;
  out << YAML::Key << "sync_tasks" << YAML::Value;
  if (app.SyncTasks.empty()) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& t : app.SyncTasks) EmitSyncTask(out, t);
  out << YAML::EndSeq;
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

Status DecodeYAML(std::string_view text, App& app) {
  try {
    // Empty text loads as a null node, leaving app as it was.
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return {};
    // A top-level sequence or scalar fails as "cannot decode ... into a mapping (config)".
    ExpectMap(root, "config");
    // Works on a copy so a throw midway leaves the caller's record untouched.
    App decoded = app;
    ReadApp(root, decoded);
    app = std::move(decoded);
    return {};
  } catch (const DecodeError& e) {
    return Fail(e.message);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

}  // namespace nimbrel::config
