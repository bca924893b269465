// A new user logs in to the built service, which talks to the fake cloud.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fake_cloud.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace nimbrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checked below to appear neither in the service log nor in any error answer.
constexpr char kClientSecret[] = "client-secret-for-api-tests";

// The account record the fake cloud returns for codes registered with AddAuthorizationCode.
Json Account() {
  return {{"errno", 0}, {"uk", 4005009946}, {"netdisk_name", "网盘用户"},
          {"avatar_url", "https://example.test/a.jpg"}, {"vip_type", 0}};
}

class AuthApiTest : public ::testing::Test {
 protected:
  // Each test runs a fresh service process with a temporary data folder and every cloud endpoint
  // pointed at this test's fake cloud, which already holds /docs/readme.txt.
  void SetUp() override {
    cloud_.AddFile("/docs/readme.txt", "hello");
    ServiceOptions options;
    options.data_dir = data_.path();
    options.env = {{"NIMBREL_OAUTH_URL", cloud_.URL(CloudHost::kOAuth)},
                   {"NIMBREL_API_URL", cloud_.URL(CloudHost::kAPI)},
                   {"NIMBREL_UPLOAD_URL", cloud_.URL(CloudHost::kUpload)},
                   {"NIMBREL_SITE_URL", cloud_.URL(CloudHost::kSite)},
                   {"NIMBREL_CLIENT_ID", "client-id-for-api-tests"},
                   {"NIMBREL_CLIENT_SECRET", kClientSecret},
                   {"NIMBREL_DEVICE_TYPE", "202007311590022887"},
                   {"NIMBREL_APP_NAME", "Velqora"}};
    auto started = ServiceProcess::Start(NIMBREL_BINARY, options);
    // The test stops here if the binary cannot start, and the start error is printed.
    ASSERT_TRUE(started) << started.error().message();
    service_ = std::move(*started);
  }

  HttpResponse Exchange(const std::string& code) {
    // The code is spliced into the JSON text as it is; the codes used here need no escaping.
    return Fetch("POST", service_->URL("/api/v1/auth/exchange"), R"({"code":")" + code + R"("})",
                 {{"Content-Type", "application/json"}});
  }

  HttpResponse Get(const std::string& target, const std::string& cookie = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // The cookie name must match the one the service sets on exchange.
    if (!cookie.empty()) headers.emplace_back("Cookie", "nimbrel_session=" + cookie);
    return Fetch("GET", service_->URL(target), "", headers);
  }

  // Every access token the service has sent to the cloud.
  std::vector<std::string> AccessTokensSeen() const {
    std::vector<std::string> tokens;
    for (const auto& r : cloud_.Requests()) {
      // Collects each token from the access_token query parameter of the requests the fake cloud
      // recorded.
      if (!r.Query("access_token").empty()) tokens.push_back(r.Query("access_token"));
    }
    return tokens;
  }

  TempDir data_;
  FakeCloud cloud_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(AuthApiTest, NewUserLogsInBrowsesAndLogsOut) {
  // Before any login, the file listing is refused with 401.
  EXPECT_EQ(Get("/api/v1/files?path=/docs").status, 401);

  auto login = Get("/api/v1/auth/login");
  ASSERT_EQ(login.status, 200);
  auto url = ParseJSON(login.body).value()["url"].get<std::string>();
  // The login step only returns the authorize URL on the fake OAuth host.
  EXPECT_THAT(url, HasSubstr(cloud_.URL(CloudHost::kOAuth) + "/oauth/2.0/authorize?"));

  // The code is registered only now, as the page would hand it over after the user agrees.
  cloud_.AddAuthorizationCode("code-from-the-page", Account());
  auto exchange = Exchange("code-from-the-page");
  ASSERT_EQ(exchange.status, 200) << exchange.body;
  const std::string set_cookie = exchange.headers.Get("Set-Cookie");
  ASSERT_THAT(set_cookie, HasSubstr("HttpOnly; SameSite=Lax"));
  // Skips the 16 characters of "nimbrel_session=" and takes the 64-character value that the test
  // expects the session token to be.
  const std::string cookie = set_cookie.substr(16, 64);

  auto files = Get("/api/v1/files?path=/docs", cookie);
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_THAT(files.body, HasSubstr("readme.txt"));
  auto status = ParseJSON(Get("/api/v1/auth/status", cookie).body).value();
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["device_id"], "104771607rs1607808");
  // With an OAuth client configured, the status carries no demo marker.
  EXPECT_FALSE(status.contains("demo"));

  // Logout is sent without the cookie, yet the old cookie is refused afterwards.
  EXPECT_EQ(Fetch("POST", service_->URL("/api/v1/auth/logout")).status, 204);
  EXPECT_EQ(Get("/api/v1/files?path=/docs", cookie).status, 401);
}

// Neither the log nor an error answer shows a token or the client secret,
// whichever step of the login fails.
TEST_F(AuthApiTest, FailingLoginsShowNoSecrets) {
  std::vector<std::string> answers;
  // First failure: a code the fake cloud never issued.
  answers.push_back(Exchange("no-such-code").body);

  Fault bind_refused;
  bind_refused.status = 500;
  bind_refused.body = "bind exploded";
  // Second failure: device binding answers HTTP 500, which the service reports as 502.
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "bind", bind_refused);
  cloud_.AddAuthorizationCode("code-1", Account());
  auto refused = Exchange("code-1");
  EXPECT_EQ(refused.status, 502);
  answers.push_back(refused.body);

  Fault profile_failed;
  profile_failed.errno_value = -6;
  profile_failed.errmsg = "Invalid Bduss";
  // Third failure: the profile request comes back with a cloud error number instead of an HTTP
  // error.
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "uinfo", profile_failed);
  cloud_.AddAuthorizationCode("code-2", Account());
  answers.push_back(Exchange("code-2").body);

  const std::vector<std::string> tokens = AccessTokensSeen();
  // Keeps the token checks below from passing vacuously.
  ASSERT_FALSE(tokens.empty());
  const std::string log = service_->Stderr();
  for (const std::string& text : {log, answers[0], answers[1], answers[2]}) {
    for (const std::string& token : tokens) EXPECT_THAT(text, Not(HasSubstr(token)));
    EXPECT_THAT(text, Not(HasSubstr("122.")));  // refresh tokens
    EXPECT_THAT(text, Not(HasSubstr(kClientSecret)));
  }
  // After three failed logins, session.json reads back empty.
  EXPECT_EQ(data_.ReadFile("session.json"), "");
}

}  // namespace
}  // namespace nimbrel::testing
