/*
 * Checks the YAML configuration code: Load creates a default file when none exists, and otherwise
 * reads the file without ever rewriting it. Validate stops at the first broken rule, and the save
 * functions refuse invalid records and keep each other's changes when run from two threads.
 * Further tables cover data directory creation, home path expansion, placing a USB path among the
 * local roots, and the SaveJSON/LoadJSON helpers. Each test works in its own TempDir, and
 * ScopedEnv changes an environment variable only until the end of its scope, so no test leaks
 * settings into another.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/json_file.h"
#include "support/temp_dir.h"

namespace nimbrel::config {
namespace {

using testing::TempDir;

// Sets (or unsets, for nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read before the change so the destructor can put it back; the overwrite flag
  // 1 makes setenv replace an existing value.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a std::string because the pointer from getenv may no longer be valid once setenv
    // or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restores the value seen at construction, or unsets the variable if it was absent before the
  // scope.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Keeps only the permission bits, so 0644 compares equal whatever the file type bits are. It
// returns 0 when stat fails, which the tests read as "no file".
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ConfigLoad, MissingFileWritesDefaults) {
  // The surrounding spaces are gone in the expected DeviceAddr below, so Load trims the value it
  // takes from this variable.
  ScopedEnv macid("BAIDU_NAS_MACID", "  00:11:22:33:44:55 ");
  TempDir dir;
  // The nested directory does not exist yet, so Load has to create the parent before writing the
  // defaults.
  const std::string path = dir.Sub("nested/config.yaml");

  auto app = Load(path);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->ListenAddr, "0.0.0.0:10780");
  EXPECT_EQ(app->DataDir, "data");
  EXPECT_EQ(app->DefaultDownloadDir, "data/downloads");
  EXPECT_EQ(app->ShareTempDir, "data/runtime/share-temp");
  EXPECT_EQ(app->LocalFSRoots, std::vector<std::string>{"/mnt"});
  EXPECT_EQ(app->TransferWorkers, 2);
  EXPECT_EQ(app->TransferMaxRetries, 1);
  EXPECT_EQ(app->OAuth.DeviceAddr, "00:11:22:33:44:55");
  EXPECT_EQ(app->OAuth.DeviceID, "");
  EXPECT_TRUE(app->SyncTasks.empty());

  EXPECT_EQ(FileMode(path), 0644u);
  const std::string text = dir.ReadFile("nested/config.yaml");
  // Substring checks on the written YAML: strings are written double-quoted, an empty device id as
  // "", and an empty task list in flow form.
  for (const char* key : {"local_fs_roots", "transfer_workers: 2", "transfer_max_retries: 1",
                          "device_id: \"\"", "device_addr: \"00:11:22:33:44:55\"",
                          "proxy_base_url: \"\"", "sync_tasks: []"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " missing from\n" << text;
  }
  // Key order in the written file is fixed: roots before the worker settings, and the oauth block
  // before sync_tasks.
  EXPECT_LT(text.find("local_fs_roots"), text.find("transfer_workers"));
  EXPECT_LT(text.find("oauth"), text.find("sync_tasks"));

  // The written file reads back as the same record.
  auto again = Load(path);
  ASSERT_TRUE(again);
  // Relies on App's operator== covering the whole record, so the written file must reproduce every
  // default and the trimmed device address.
  EXPECT_EQ(*again, *app);
}

TEST(ConfigLoad, FileValues) {
  // With this variable set, "env-mac" is the expected device_addr whenever the file does not name
  // one.
  ScopedEnv macid("BAIDU_NAS_MACID", "env-mac");
  // The member defaults are the values expected when the YAML leaves a key out, so each case below
  // spells out fields only up to the last one it changes, in member order.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> roots;
    int64_t workers = 2;
    int64_t retries = 1;
    std::string device_id = "";
    std::string device_addr = "env-mac";
    std::string proxy = "";
  };
  // Only the exact four-entry legacy list, in that order, is replaced by {"/mnt"}; a reordered or
  // longer list is kept. listen_addr and data_dir in the file are ignored, oauth merges into the
  // defaults key by key, and the integer 12345 reads into the string field as "12345".
  const std::vector<Case> cases = {
      {"empty file keeps defaults", "", {"/mnt"}},
      {"legacy roots become /mnt",
       "local_fs_roots: [/mnt, /tmp/mountd, /overlay, /tmp]\n", {"/mnt"}},
      {"legacy roots in another order stay",
       "local_fs_roots: [/tmp, /mnt, /tmp/mountd, /overlay]\n",
       {"/tmp", "/mnt", "/tmp/mountd", "/overlay"}},
      {"legacy roots plus one stay",
       "local_fs_roots: [/mnt, /tmp/mountd, /overlay, /tmp, /data]\n",
       {"/mnt", "/tmp/mountd", "/overlay", "/tmp", "/data"}},
      {"empty roots stay empty", "local_fs_roots: []\n", {}},
      {"null roots are empty", "local_fs_roots:\n", {}},
      {"zero retries are valid", "transfer_max_retries: 0\n", {"/mnt"}, 2, 0},
      {"not stored keys are ignored",
       "listen_addr: 1.2.3.4:1\ndata_dir: /elsewhere\nclient_id: abc\nshare_temp_dir: \"\"\n",
       {"/mnt"}},
      {"oauth replaces only the keys it names",
       "oauth:\n  proxy_base_url: http://127.0.0.1:9\n  client_secret: x\n", {"/mnt"}, 2, 1,
       "", "env-mac", "http://127.0.0.1:9"},
      {"stored device address wins over the environment",
       "oauth: {device_id: 12345, device_addr: file-mac}\n", {"/mnt"}, 2, 1, "12345",
       "file-mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("config.yaml", c.yaml);
    auto app = Load(dir.Sub("config.yaml"));
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->LocalFSRoots, c.roots);
    EXPECT_EQ(app->TransferWorkers, c.workers);
    EXPECT_EQ(app->TransferMaxRetries, c.retries);
    EXPECT_EQ(app->OAuth.DeviceID, c.device_id);
    EXPECT_EQ(app->OAuth.DeviceAddr, c.device_addr);
    EXPECT_EQ(app->OAuth.ProxyBaseURL, c.proxy);
    EXPECT_EQ(app->ListenAddr, "0.0.0.0:10780");
    EXPECT_EQ(app->DataDir, "data");
    // Even when the legacy roots were replaced in memory, Load leaves an existing file byte for
    // byte as it was.
    EXPECT_EQ(dir.ReadFile("config.yaml"), c.yaml) << "a read file is never rewritten";
  }
}

TEST(ConfigLoad, BadFilesFailAndStayAsTheyWere) {
  // Each pair is the file text and a substring the error must contain. An empty want matches any
  // message because find("") returns 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transfer_workers: 0\n", "transfer_workers must be greater than 0"},
      {"transfer_workers: -3\n", "transfer_workers must be greater than 0"},
      {"transfer_max_retries: -1\n", "transfer_max_retries must be 0 or greater"},
      {"transfer_workers: many\n", "transfer_workers"},
      {"local_fs_roots: /mnt\n", "local_fs_roots"},
      {"oauth: [1, 2]\n", "oauth"},
      {"- just\n- a list\n", ""},
      {"local_fs_roots: [/mnt\n", ""},
      {"sync_tasks:\n  - enabled: sometimes\n", "enabled"},
  };
  for (const auto& [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    TempDir dir;
    dir.WriteFile("config.yaml", yaml);
    auto app = Load(dir.Sub("config.yaml"));
    ASSERT_FALSE(app);
    EXPECT_NE(app.error().message().find(want), std::string::npos) << app.error().message();
    EXPECT_EQ(dir.ReadFile("config.yaml"), yaml);
  }
}

// Each case breaks two rules but expects only the earlier message. This shows the check order
// (listen_addr, data_dir, share_temp_dir, transfer_workers, transfer_max_retries), with Validate
// returning at the first failure.
TEST(ConfigValidate, FirstFailingRuleWins) {
  struct Case {
    void (*change)(App&);
    const char* want;
  };
  const Case cases[] = {
      {[](App& a) { a.ListenAddr = ""; a.DataDir = ""; }, "listen_addr is required"},
      {[](App& a) { a.DataDir = ""; a.ShareTempDir = ""; }, "data_dir is required"},
      {[](App& a) { a.ShareTempDir = ""; a.TransferWorkers = 0; }, "share_temp_dir is required"},
      {[](App& a) { a.TransferWorkers = 0; a.TransferMaxRetries = -1; },
       "transfer_workers must be greater than 0"},
      {[](App& a) { a.TransferMaxRetries = -1; }, "transfer_max_retries must be 0 or greater"},
  };
  EXPECT_TRUE(Default().Validate());
  for (const Case& c : cases) {
    App app = Default();
    c.change(app);
    auto st = app.Validate();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(ConfigSave, InvalidRecordIsNotWritten) {
  TempDir dir;
  App app = Default();
  app.TransferWorkers = 0;
  // Save validates first; FileMode giving 0 shows that no file was created at all.
  EXPECT_FALSE(Save(dir.Sub("config.yaml"), app));
  EXPECT_EQ(FileMode(dir.Sub("config.yaml")), 0u);
}

TEST(ConfigSave, SyncTasksRoundTrip) {
  TempDir dir;
  const std::string path = dir.Sub("config.yaml");
  dir.WriteFile("config.yaml", "local_fs_roots: [/mnt, /tmp/mountd, /overlay, /tmp]\n");
  // Holds values that plain YAML would read as a mapping ("photos: \"2024\"") or as a number
  // ("123"). The writer must quote them for them to come back as the same strings.
  const std::vector<SyncTaskConfig> tasks = {
      {"sync-20240401080000.000000001", "photos: \"2024\"", "/mnt/sda1/photos", "/photos",
       "upload", true, 300, "ok", "2024-04-01T08:00:00+08:00", false, ""},
      {"sync-2", "123", "/mnt/b", "/true", "download", false, 60, "", "", true, "98765"},
  };
  // Since Load never rewrites a file, /overlay can only be gone from disk because this save writes
  // the roots back in their replaced form.
  ASSERT_TRUE(SaveSyncTasks(path, tasks));
  auto app = Load(path);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->SyncTasks, tasks);
  // The reload applied the legacy roots replacement, which reaches the file.
  EXPECT_EQ(app->LocalFSRoots, std::vector<std::string>{"/mnt"});
  EXPECT_EQ(dir.ReadFile("config.yaml").find("/overlay"), std::string::npos);

  ASSERT_TRUE(SaveSyncTasks(path, {}));
  EXPECT_NE(dir.ReadFile("config.yaml").find("sync_tasks: []"), std::string::npos);
}

TEST(ConfigSave, DeviceID) {
  TempDir dir;
  const std::string path = dir.Sub("config.yaml");
  // The byte-for-byte comparison below shows that saving the stored id leaves this file, comment
  // line included, untouched.
  const std::string hand_written = "# mine\noauth:\n  device_id: dev-1\n";
  dir.WriteFile("config.yaml", hand_written);

  EXPECT_TRUE(SaveOAuthDeviceID(path, "dev-1"));
  EXPECT_EQ(dir.ReadFile("config.yaml"), hand_written) << "same id must not rewrite";

  auto st = SaveOAuthDeviceID(path, "  ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device_id is empty");

  // The id is trimmed before saving, and the digits-only value reads back as a string with its
  // leading zero intact.
  ASSERT_TRUE(SaveOAuthDeviceID(path, " 0123456789 "));
  auto app = Load(path);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->OAuth.DeviceID, "0123456789");
}

// Sync persistence and the device-id save run on different threads; neither
// may lose the other's change.
TEST(ConfigSave, ConcurrentWritersKeepEveryChange) {
  TempDir dir;
  const std::string path = dir.Sub("config.yaml");
  // The task list grows by one each round. A final count of 20 shows no task save was lost to an
  // id save, and dev-19 shows no task save wrote back an older id.
  constexpr int kRounds = 20;
  std::thread tasks_writer([&] {
    std::vector<SyncTaskConfig> tasks;
    for (int i = 0; i < kRounds; ++i) {
      tasks.emplace_back().ID = "sync-" + std::to_string(i);
      ASSERT_TRUE(SaveSyncTasks(path, tasks));
    }
  });
  std::thread id_writer([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(SaveOAuthDeviceID(path, "dev-" + std::to_string(i)));
  });
  tasks_writer.join();
  id_writer.join();
  auto app = Load(path);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->SyncTasks.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(app->OAuth.DeviceID, "dev-" + std::to_string(kRounds - 1));
}

TEST(ConfigDirs, EnsureDataDirs) {
  TempDir dir;
  ASSERT_TRUE(EnsureDataDirs(dir.Sub("a/data")));
  for (const char* sub : {"a/data", "a/data/runtime", "a/data/runtime/share-temp",
                          "a/data/downloads"}) {
    EXPECT_TRUE(IsDir(dir.Sub(sub))) << sub;
  }
  dir.WriteFile("file", "x");
  EXPECT_FALSE(EnsureDataDirs(dir.Sub("file")));
}

TEST(ConfigPaths, ExpandHomePath) {
  struct Case {
    std::optional<std::string> home;
    std::string in;
    std::string want;
  };
  // Only a bare "~" or a "~/" prefix is expanded, after trimming, and the result is cleaned: ".."
  // is resolved and a trailing slash dropped. "~x", a tilde later in the path, and an unset or
  // blank HOME all leave the input as it was.
  const std::vector<Case> cases = {
      {"/users/u", "~", "/users/u"},
      {"/users/u", " ~ ", "/users/u"},
      {"/users/u", "~/x", "/users/u/x"},
      {"/users/u", "~/x/../y/", "/users/u/y"},
      {"/users/u", "~x", "~x"},
      {"/users/u", "x/~", "x/~"},
      {"/users/u", "/abs", "/abs"},
      {std::nullopt, "~/x", "~/x"},
      {"  ", "~/x", "~/x"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so HOME is restored at the end of each iteration.
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(ExpandHomePath(c.in), c.want) << "HOME=" << c.home.value_or("<unset>") << " "
                                            << c.in;
  }
}

TEST(ConfigPaths, ApplyNASUSBPath) {
  using Roots = std::vector<std::string>;
  struct Case {
    Roots roots;
    std::string usb;
    Roots want;
  };
  // The cleaned absolute USB path goes first, and any root equal to it after trimming and cleaning
  // is dropped, so it appears once. "/", a relative path and a blank value leave the roots
  // unchanged, and an empty list gets the path alone.
  const std::vector<Case> cases = {
      {{"/mnt"}, "/mnt/sda1/", {"/mnt/sda1", "/mnt"}},
      {{"/mnt/sda1", "/mnt"}, "/mnt/sda1", {"/mnt/sda1", "/mnt"}},
      {{"/mnt", " /mnt/sda1/ ", "/x"}, " /mnt//sda1 ", {"/mnt/sda1", "/mnt", "/x"}},
      {{"/mnt"}, "/mnt/", {"/mnt"}},
      {{"/mnt"}, "/", {"/mnt"}},
      {{"/mnt"}, "mnt/sda1", {"/mnt"}},
      {{"/mnt"}, "   ", {"/mnt"}},
      {{}, "/media/usb", {"/media/usb"}},
  };
  for (const Case& c : cases) {
    App app = Default();
    app.LocalFSRoots = c.roots;
    ApplyNASUSBPath(app, c.usb);
    EXPECT_EQ(app.LocalFSRoots, c.want) << "usb=" << c.usb;
  }
}

struct Record {
  std::string name;
  int64_t id = 0;
};
// Takes OrderedJson so the keys keep insertion order, name before id, which the test checks in the
// saved text.
void to_json(OrderedJson& j, const Record& r) { j = {{"name", r.name}, {"id", r.id}}; }
// at() demands both keys, so an object without them fails the decode.
void from_json(const Json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("id").get_to(r.id);
}

TEST(JSONFile, SaveAndLoad) {
  TempDir dir;
  // The id is 2^53+1, which a double cannot hold exactly. Reading it back unchanged shows that
  // integers are not passed through floating point.
  const std::vector<Record> records = {{"a<b", 9007199254740993}, {"c", 2}};
  ASSERT_TRUE(SaveJSON(dir.Sub("sub/tasks.json"), records));
  EXPECT_EQ(FileMode(dir.Sub("sub/tasks.json")), 0644u);
  const std::string text = dir.ReadFile("sub/tasks.json");
  EXPECT_EQ(text.substr(0, 8), "[\n  {\n  ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"name\""), text.find("\"id\"")) << "record key order is kept";

  std::vector<Record> loaded;
  ASSERT_TRUE(LoadJSON(dir.Sub("sub/tasks.json"), &loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, "a<b");
  EXPECT_EQ(loaded[0].id, 9007199254740993);

  // Gets 0600 although no mode is passed, while tasks.json above got 0644.
  ASSERT_TRUE(SaveJSON(dir.Sub("session.json"), OrderedJson{{"access_token", "t"}}));
  EXPECT_EQ(FileMode(dir.Sub("session.json")), 0600u);
  ASSERT_TRUE(SaveJSON(dir.Sub("other.json"), Json::object(), kSecretFileMode));
  EXPECT_EQ(FileMode(dir.Sub("other.json")), 0600u);
}

TEST(JSONFile, LoadFailuresLeaveTargetAlone) {
  TempDir dir;
  const std::vector<Record> before = {{"kept", 1}};
  dir.WriteFile("bad.json", "[{\"name\": ");
  dir.WriteFile("wrong.json", "{\"name\": 1}");
  // A missing file counts as success, while a parse error or a type mismatch counts as failure. In
  // all three cases the target keeps its earlier contents.
  for (const char* name : {"missing.json", "bad.json", "wrong.json"}) {
    std::vector<Record> target = before;
    auto st = LoadJSON(dir.Sub(name), &target);
    EXPECT_EQ(st.has_value(), std::string(name) == "missing.json") << name;
    ASSERT_EQ(target.size(), 1u) << name;
    EXPECT_EQ(target[0].name, "kept") << name;
  }
}

}  // namespace
}  // namespace nimbrel::config
