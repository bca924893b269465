// The executable as a user starts it: options, data directory files, the
// outer HTTP layers (CORS, the "/@vite" probe stub) and the routing table.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace nimbrel::testing {
namespace {

// Path of the built executable under test.
constexpr char kBinary[] = NIMBREL_BINARY;
constexpr char kTestVersion[] = "9.8.7-test";
// Exact body the probe stub must answer with.
constexpr char kViteStub[] = "// vite probe ignored in production\n";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Keeps the permission bits only, and answers 0 when the file is missing.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// "YYYY/MM/DD HH:MM:SS " followed by `message`, as one line of `log`.
bool HasLogLine(const std::string& log, const std::string& message) {
  // Each 'd' stands for one digit; other characters must match exactly, so a line needs the
  // 20-character stamp first.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // The next scan starts after the newline; past the end the loop stops.
    start = end + 1;
    // A line shorter than the stamp cannot carry it and is skipped.
    if (line.size() < shape.size()) continue;
    bool stamped = true;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) stamped = false;
    }
    // The message is looked for only after the stamp; an empty message matches any stamped line,
    // because find of "" at position 20 succeeds on a line of 20 or more characters.
    if (stamped && line.find(message, shape.size()) != std::string::npos) return true;
  }
  return false;
}

// Demo mode whatever the developer's environment says.
EnvChanges DemoEnv() {
  // The fixed version makes the --version output predictable, and removing the USB variable keeps
  // extra roots out.
  return {{"NIMBREL_CLIENT_ID", std::nullopt},
          {"NIMBREL_CLIENT_SECRET", std::nullopt},
          {"NIMBREL_VERSION", kTestVersion},
          {"BAIDU_NAS_USB_PATH", std::nullopt}};
}

TEST(StartupOptions, VersionPrintsAndTouchesNothing) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  // --version wins wherever it appears, even among other options, a command word and extra
  // arguments.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"},
        {"--outlogin", "--version", "--data", data, "--port", "1"},
        {"serve", "--version", "extra", "--data=" + data}}) {
    const ProcessResult res = RunToExit(kBinary, args, DemoEnv());
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, std::string(kTestVersion) + "\n");
    // The data directory must not exist after any of these runs.
    EXPECT_FALSE(Exists(data)) << "--version must not create the data directory";
  }
}

TEST(StartupOptions, BadOptionsTakeTheFatalPath) {
  TempDir tmp;
  const std::string data = tmp.Sub("data");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown long and short flags, a flag missing its value and --help all take the same fatal
  // path: status 1, stamped message on stderr, nothing on stdout.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--data", data, "--listen=1"}, "unknown flag: --listen"},
      {{"-p", "80"}, "unknown shorthand flag: 'p' in -p"},
      {{"--data", data, "--host"}, "--host"},
      {{"--help"}, "help requested"},
  };
  for (const Case& c : cases) {
    // The last argument names the case in failures.
    SCOPED_TRACE(c.args.back());
    const ProcessResult res = RunToExit(kBinary, c.args, DemoEnv());
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_TRUE(HasLogLine(res.err, c.message)) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_FALSE(Exists(data));
  }
}

TEST(StartupOptions, HelpListsOptionsSortedByName) {
  const ProcessResult res = RunToExit(kBinary, {"--help"}, DemoEnv());
  EXPECT_EQ(res.exit_code, 1);
  // Each string must be found after the one before it, so options are sorted by name and each
  // description follows its option.
  std::size_t last = 0;
  for (const char* line : {"--data", "override data directory", "--host",
                           "override service listen host", "--outlogin",
                           "logout the current authorized user and exit", "--port",
                           "override service listen port", "--version",
                           "print version and exit"}) {
    const std::size_t at = res.err.find(line);
    ASSERT_NE(at, std::string::npos) << line << " missing from\n" << res.err;
    EXPECT_GT(at, last) << line << " out of order in\n" << res.err;
    last = at;
  }
}

TEST(StartupOptions, P2PClientNameSkipsTheService) {
  TempDir tmp;
  const std::string launcher = tmp.Sub("bin/P2PClient");
  // Writing a file under bin makes that directory exist before the link is created in it.
  tmp.WriteFile("bin/.keep", "");
  ASSERT_EQ(::symlink(kBinary, launcher.c_str()), 0);
  const ProcessResult res =
      RunToExit(launcher, {"--version", "--data", tmp.Sub("data")}, DemoEnv());
  // Without the version on stdout, the service's options were not parsed under this name.
  EXPECT_EQ(res.out.find(kTestVersion), std::string::npos) << "service options were parsed";
  EXPECT_FALSE(Exists(tmp.Sub("data")));
}

TEST(StartupOptions, OutLoginEmptiesTheSessionOnly) {
  TempDir tmp;
  tmp.WriteFile("data/session.json", R"({"access_token": "secret-token", "user_id": "42"})");
  tmp.WriteFile("data/tasks.json", "[]");
  const ProcessResult res = RunToExit(kBinary, {"--outlogin", "--data", tmp.Sub("data")}, DemoEnv());
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "logged out current authorized user\n");

  // The token is gone and every session field is reset to its empty value.
  const std::string session = tmp.ReadFile("data/session.json");
  EXPECT_EQ(session.find("secret-token"), std::string::npos) << session;
  for (const char* field : {R"("access_token": "")", R"("refresh_token": "")",
                            R"("expiry": "0001-01-01T00:00:00Z")", R"("user_id": "")",
                            R"("user_name": "")", R"("avatar_url": "")"}) {
    EXPECT_NE(session.find(field), std::string::npos) << field << " missing from " << session;
  }
  // The rewritten session file is readable by its owner only.
  EXPECT_EQ(FileMode(tmp.Sub("data/session.json")), 0600u);
  // The configuration is still created, the other files left alone.
  EXPECT_TRUE(Exists(tmp.Sub("data/config.yaml")));
  // Logging out still prepares the data directory, but leaves the task file as it was.
  EXPECT_TRUE(Exists(tmp.Sub("data/runtime/share-temp")));
  EXPECT_TRUE(Exists(tmp.Sub("data/downloads")));
  EXPECT_EQ(tmp.ReadFile("data/tasks.json"), "[]");
}

TEST(StartupOptions, DataUnderHomeDirectory) {
  TempDir home;
  // The lambda copies the demo environment and adds HOME pointing at the temporary directory.
  const EnvChanges env = [&] {
    EnvChanges e = DemoEnv();
    e.push_back({"HOME", home.path()});
    return e;
  }();
  // The value is trimmed and the leading "~" is expanded from HOME.
  const ProcessResult res = RunToExit(kBinary, {"--outlogin", "--data", " ~/nas-data "}, env);
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_TRUE(Exists(home.Sub("nas-data/config.yaml")));
  EXPECT_TRUE(Exists(home.Sub("nas-data/session.json")));

  // The service start expands "~" the same way as the --data option does.
  auto svc = ServiceProcess::Start(kBinary, {.data_dir = "~/served", .env = env});
  ASSERT_TRUE(svc) << svc.error().message();
  EXPECT_TRUE(Exists(home.Sub("served/config.yaml")));
  EXPECT_TRUE(Exists(home.Sub("served/downloads")));
}

TEST(StartupOptions, PortWithColonListensOnEveryAddress) {
  TempDir data;
  // A blank host and a port with leading colons make the service listen on every IPv4 address, as
  // its log line shows.
  auto svc = ServiceProcess::Start(
      kBinary, {.data_dir = data.path(), .extra_args = {"--host", " ", "--port", "::{port}"},
                .env = DemoEnv()});
  ASSERT_TRUE(svc) << svc.error().message();
  EXPECT_TRUE(HasLogLine((*svc)->Stderr(),
                         "nimbrel listening on 0.0.0.0:" + std::to_string((*svc)->port())))
      << (*svc)->Stderr();
}

TEST(StartupConfig, DefaultsFileIsCreated) {
  TempDir data;
  auto svc = ServiceProcess::Start(kBinary, {.data_dir = data.path(), .env = DemoEnv()});
  ASSERT_TRUE(svc) << svc.error().message();
  const std::string yaml = data.ReadFile("config.yaml");
  // Each key must appear in the generated file, while no listen address is written.
  for (const char* key : {"local_fs_roots", "/mnt", "transfer_workers: 2",
                          "transfer_max_retries: 1", "oauth", "device_id", "sync_tasks: []"}) {
    EXPECT_NE(yaml.find(key), std::string::npos) << key << " missing from\n" << yaml;
  }
  EXPECT_EQ(yaml.find("listen_addr"), std::string::npos);
  // The created configuration is world-readable, unlike the session file.
  EXPECT_EQ(FileMode(data.Sub("config.yaml")), 0644u);
}

TEST(StartupConfig, InvalidFileFailsStartupAndStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"transfer_workers: 0\n", "transfer_workers must be greater than 0"},
      {"transfer_max_retries: -1\n", "transfer_max_retries must be 0 or greater"},
      {"local_fs_roots: [/mnt\n", ""},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    TempDir data;
    data.WriteFile("config.yaml", yaml);
    const ProcessResult res = RunToExit(
        kBinary, {"--data", data.path(), "--host", "127.0.0.1", "--port", "0"}, DemoEnv());
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_TRUE(HasLogLine(res.err, message)) << res.err;
    // A rejected file is neither replaced nor rewritten with defaults.
    EXPECT_EQ(data.ReadFile("config.yaml"), yaml);
  }
}

// One service process serves every test in this suite; the tests only read, so they can share it.
class RunningService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new TempDir();
    // The cloud site is a loopback port nobody answers on: the proxy's 502
    // shows that a request reached it.
    EnvChanges env = DemoEnv();
    // A free port nobody listens on, so a proxied request ends in 502 instead of reaching a real
    // site.
    env.push_back({"NIMBREL_SITE_URL", "http://127.0.0.1:" + std::to_string(FreePort())});
    auto svc = ServiceProcess::Start(kBinary, {.data_dir = data_->path(), .env = env});
    ASSERT_TRUE(svc) << svc.error().message();
    // Ownership moves to the static pointer, released in TearDownTestSuite.
    svc_ = svc->release();
  }
  static void TearDownTestSuite() {
    // The service is deleted before the directory it uses.
    delete svc_;
    delete data_;
    svc_ = nullptr;
    data_ = nullptr;
  }
  // If the suite's start failed, every test fails here instead of dereferencing null.
  void SetUp() override { ASSERT_NE(svc_, nullptr); }

  static HttpResponse Get(const std::string& method, const std::string& target) {
    return Fetch(method, svc_->URL(target));
  }

  static TempDir* data_;
  static ServiceProcess* svc_;
};
TempDir* RunningService::data_ = nullptr;
ServiceProcess* RunningService::svc_ = nullptr;

void ExpectCORS(const HttpResponse& res) {
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
}

TEST_F(RunningService, OptionsOnAnyPathIs204WithCORS) {
  // Known routes, unknown paths and the probe paths all answer OPTIONS the same way.
  for (const char* target : {"/", "/api/v1/health", "/api/v1/files/folder", "/api/nowhere",
                             "/app-nimbrel/api/v1/p/x", "/@vite/client", "/no/such/page"}) {
    SCOPED_TRACE(target);
    const HttpResponse res = Get("OPTIONS", target);
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    ExpectCORS(res);
  }
}

TEST_F(RunningService, EveryAnswerCarriesCORS) {
  for (const char* target : {"/api/v1/health", "/api/v1/nope", "/@vite/client"}) {
    SCOPED_TRACE(target);
    ExpectCORS(Get("GET", target));
  }
}

TEST_F(RunningService, ViteProbeStub) {
  for (const char* target : {"/@vite", "/@vite/client", "/@vite/env?x=1"}) {
    SCOPED_TRACE(target);
    const HttpResponse res = Get("GET", target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(res.body, kViteStub);
  }
  // Only "/@vite" and paths below it get the stub; a longer name does not.
  EXPECT_NE(Get("GET", "/@vitex").body, kViteStub);
}

TEST_F(RunningService, RoutingTable) {
  const HttpResponse health = Get("GET", "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  const HttpResponse unknown = Get("GET", "/api/v1/nope");
  // Unknown API paths get the plain-text 404, not the web UI page.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");

  // Without OAuth client settings the drive is the two-entry demo drive.
  const HttpResponse files = Get("GET", "/api/v1/files?path=/");
  EXPECT_EQ(files.status, 200) << files.body;
  EXPECT_NE(files.body.find("\"total\":2"), std::string::npos) << files.body;

  // Both the bare proxy prefix and a path with a query are forwarded, which the 502 from the
  // silent port proves.
  for (const char* target : {"/app-nimbrel/api/v1/p", "/app-nimbrel/api/v1/p/rest/2.0/x?y=1"}) {
    const HttpResponse proxied = Get("GET", target);
    EXPECT_EQ(proxied.status, 502) << target << ": " << proxied.body;
  }

  // Any other path is the web UI's: its page paths all answer like "/".
  const HttpResponse page = Get("GET", "/");
  const HttpResponse favicon = Get("GET", "/favicon");
  EXPECT_NE(page.status, 404);
  // An unknown page path answers exactly like "/".
  EXPECT_EQ(favicon.status, page.status);
  EXPECT_EQ(favicon.body, page.body);
}

}  // namespace
}  // namespace nimbrel::testing
