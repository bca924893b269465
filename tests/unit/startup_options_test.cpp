/*
 * Tests how command-line words become StartupOptions, and how those options then shape the app
 * config. The parse cases cover both value forms ("--name value" and "--name=value"), booleans
 * written as "=true" or "=false", the last repeat of a flag winning, stray words being skipped and
 * nothing after "--" being read as a flag. splitListenAddr and applyStartupOptions are checked on
 * merging a host and a port into the listen address. The data directory test points HOME at a
 * fixed path so that "~" expands predictably, then restores it.
 */
#include "app/startup_options.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::app {
namespace {

// Each case compares all five fields one by one, so a new field in StartupOptions needs its own
// EXPECT_EQ here too.
TEST(StartupOptions, Parse) {
  struct Case {
    std::vector<std::string> args;
    StartupOptions want;
  };
  // Words that are not flags, such as "run" and "now", leave the options unchanged, and the port
  // value ":8080" is kept exactly as written, colon included.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--outlogin"}, {.OutLogin = true}},
      {{"run", "--version", "now"}, {.Version = true}},
      {{"--host", "127.0.0.1", "--port=:8080", "--data", "/srv/nimbrel"},
       {.Host = "127.0.0.1", .Port = ":8080", .Data = "/srv/nimbrel"}},
      {{"--port", "1", "--port", "2"}, {.Port = "2"}},
      {{"--version=false", "--outlogin=true"}, {.OutLogin = true}},
      {{"--", "--whatever"}, {}},
  };
  for (const Case& c : cases) {
    auto got = parseStartupArgs(c.args);
    // ASSERT ends the test at the first failing case, so got is never dereferenced while it holds
    // an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->OutLogin, c.want.OutLogin);
    EXPECT_EQ(got->Version, c.want.Version);
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Data, c.want.Data);
  }
}

// An unknown flag is reported without its "=value" part, a single dash is read as shorthand
// letters, and "--help" comes back as an error with its own message.
TEST(StartupOptions, ParseErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"x", "--bogus=1"}, "unknown flag: --bogus"},
      {{"-h"}, "unknown shorthand flag: 'h' in -h"},
      {{"--help"}, "help requested"},
  };
  for (const auto& [args, want] : cases) {
    auto got = parseStartupArgs(args);
    ASSERT_FALSE(got) << args.front();
    EXPECT_EQ(got.error().message(), want);
  }
  // A flag that needs a value fails when it is the last word; only the failure is checked here,
  // not its message.
  EXPECT_FALSE(parseStartupArgs({"--data"}));
}

TEST(StartupOptions, SplitListenAddr) {
  // Outside brackets the split is at the first colon, so a bare "::1" gives an empty host and the
  // port ":1". Brackets are dropped only when a ":port" follows them. Input is trimmed, and text
  // with no colon is taken whole as the host.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"0.0.0.0:10780", {"0.0.0.0", "10780"}},
      {"[::1]:80", {"::1", "80"}},
      {":8080", {"", "8080"}},
      {"localhost:", {"localhost", ""}},
      {" 127.0.0.1 ", {"127.0.0.1", ""}},
      {"::1", {"", ":1"}},
      {"[::1]", {"[::1]", ""}},
      {"", {"", ""}},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(splitListenAddr(addr), want) << addr;
}

TEST(StartupOptions, ApplyListenAddress) {
  struct Case {
    std::string listen;
    std::string host;
    std::string port;
    std::string want;
  };
  // A blank host or port keeps that part of ListenAddr, and leading colons are stripped from the
  // port ("::8080" gives 8080). An IPv6 host gets brackets. When ListenAddr has no port and none
  // is given, the host replaces the whole address, as with "example".
  const std::vector<Case> cases = {
      {"0.0.0.0:10780", "", "", "0.0.0.0:10780"},
      {"0.0.0.0:10780", " ", " ", "0.0.0.0:10780"},
      {"0.0.0.0:10780", "", ":8080", "0.0.0.0:8080"},
      {"0.0.0.0:10780", "", "::8080", "0.0.0.0:8080"},
      {"0.0.0.0:10780", "127.0.0.1", "", "127.0.0.1:10780"},
      {"0.0.0.0:10780", "::1", "", "[::1]:10780"},
      {"0.0.0.0:10780", "::1", "80", "[::1]:80"},
      {"[::1]:80", "", "81", "[::1]:81"},
      {"localhost", "", "90", "localhost:90"},
      {"localhost", "example", "", "example"},
  };
  for (const Case& c : cases) {
    config::App app = config::Default();
    app.ListenAddr = c.listen;
    applyStartupOptions(app, {.Host = c.host, .Port = c.port});
    EXPECT_EQ(app.ListenAddr, c.want) << c.listen << " host=" << c.host << " port=" << c.port;
  }
}

TEST(StartupOptions, DataDirectory) {
  // setenv changes the environment of the whole process, so the old HOME, or its absence, is put
  // back at the end.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/users/owner", 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" /srv/nas ", "/srv/nas"},
      {"~/nimbrel", "/users/owner/nimbrel"},
      {"rel/dir", "rel/dir"},
  };
  for (const auto& [data, want] : cases) {
    // Every derived path hangs off the trimmed data directory, while the listen address keeps its
    // default.
    auto [config_path, app] = startupConfigFromOptions({.Data = data});
    EXPECT_EQ(app.DataDir, want);
    EXPECT_EQ(app.DefaultDownloadDir, want + "/downloads");
    EXPECT_EQ(app.ShareTempDir, want + "/runtime/share-temp");
    EXPECT_EQ(config_path, want + "/config.yaml");
    EXPECT_EQ(app.ListenAddr, "0.0.0.0:10780");
  }
  // A data value of only spaces counts as unset and falls back to the relative directory "data".
  auto [config_path, app] = startupConfigFromOptions({.Data = "  "});
  EXPECT_EQ(config_path, "data/config.yaml");
  EXPECT_EQ(app.DataDir, "data");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace nimbrel::app
