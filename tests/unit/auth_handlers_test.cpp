// The log-in as a browser goes through it, against the fake cloud: the
// router with its gate, the authorization service and the real client.
#include "httpapi/auth_handlers.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/service.h"
#include "auth/sources.h"
#include "httpapi/router.h"
#include "pan/baidu_client.h"
#include "pan/mock_client.h"
#include "support/fake_cloud.h"
#include "support/response_recorder.h"
#include "support/temp_dir.h"

namespace nimbrel::httpapi {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::CloudHost;
using testing::ResponseRecorder;

// Every account in these tests is this user ID unless a test passes another one, such as "123" in
// the tests that change accounts.
constexpr char kUk[] = "4005009946";

Json Account(const std::string& uk, const std::string& name) {
  return {{"errno", 0}, {"uk", std::stoll(uk)}, {"netdisk_name", name}, {"baidu_name", name},
          {"avatar_url", "https://example.test/" + uk + ".jpg"}, {"vip_type", 1}};
}

// A complete OAuth configuration, so the service is not in demo mode and the login and exchange
// endpoints are open. AppName is the same name the bind request is expected to carry as
// device_name.
config::OAuthConfig Settings() {
  config::OAuthConfig cfg;
  cfg.ClientID = "client-id-0001";
  cfg.ClientSecret = "client-secret-0001";
  cfg.DeviceType = "202007311590022887";
  cfg.AppName = "Velqora";
  return cfg;
}

// The value of the "nimbrel_session" cookie an answer sets.
std::string CookieOf(const ResponseRecorder& rec) {
  // Returns "" when the answer set no cookie or set a different one. That empty value then makes
  // Call send no Cookie header at all.
  std::string set = rec.headers().Get("Set-Cookie");
  if (!set.starts_with("nimbrel_session=")) return "";
  set.erase(0, std::string("nimbrel_session=").size());
  // Cuts off the "; Path=/; ..." attributes and keeps only the token value.
  return set.substr(0, set.find(';'));
}

class AuthEndpointsTest : public ::testing::Test {
 protected:
  AuthEndpointsTest() { Build(Settings()); }

  void Build(config::OAuthConfig cfg) {
    // The service keeps its session in the temp dir and talks to the fake through cloud.Hosts().
    // The cloud client gets its access-token and device-ID sources from this same service, so it
    // always uses what the service currently holds.
    auth = auth::NewService(std::move(cfg), dir.Sub("session.json"), cloud.Hosts());
    auto deps = std::make_shared<Dependencies>();
    deps->Auth = auth;
    deps->Pan = pan::NewBaiduClient(auth::NewAccessTokenSource(auth),
                                    auth::NewDeviceIDSource(auth), cloud.Hosts());
    deps->AppName = "Velqora";
    deps->ConfigPath = dir.Sub("config.yaml");
    // Tests that need a different setup reassign router, and Call always uses the current one.
    router = NewRouter(deps);
  }

  // Runs the router in-process with a recorder, so no socket is involved. A cookie is sent only
  // when it is non-empty, which lets Gated("") model a browser with no cookie.
  ResponseRecorder Call(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& cookie = "") {
    net::Request r = net::Request::Make(method, target, body);
    if (!cookie.empty()) r.headers.Set("Cookie", "nimbrel_session=" + cookie);
    ResponseRecorder rec;
    router(rec, r);
    return rec;
  }

  // Logs a browser in with a new code of the account; returns its cookie.
  std::string LogIn(const std::string& uk = kUk, const std::string& name = "网盘用户") {
    // A counter makes each code unique ("code-1", "code-2", ...), because the fake registers each
    // code as its own grant. A failed exchange is an EXPECT and not an ASSERT, so the helper then
    // returns "" and later gate checks see 401.
    const std::string code = "code-" + std::to_string(++codes);
    cloud.AddAuthorizationCode(code, Account(uk, name));
    auto rec = Call("POST", "/api/v1/auth/exchange", R"({"code":")" + code + R"("})");
    EXPECT_EQ(rec.status(), 200) << rec.body();
    return CookieOf(rec);
  }

  // The profile endpoint sits behind the session gate, so its status (200, 401 or 500) shows what
  // the gate decided for the cookie.
  int Gated(const std::string& cookie) { return Call("GET", "/api/v1/user/profile", "", cookie).status(); }

  testing::TempDir dir;
  testing::FakeCloud cloud;
  std::shared_ptr<auth::Service> auth;
  net::Handler router;
  int codes = 0;
};

TEST_F(AuthEndpointsTest, WholeLoginAsABrowserDoesIt) {
  auto login = Call("GET", "/api/v1/auth/login");
  ASSERT_EQ(login.status(), 200);
  EXPECT_EQ(login.json()["mode"], "oob");
  EXPECT_EQ(login.json()["app_name"], "Velqora");
  // The endpoint's URL must be exactly the service's own login URL for state "nimbrel".
  EXPECT_EQ(login.json()["url"], auth->LoginURL("nimbrel"));

  // Before any exchange there is no session, so the gate refuses a request without a cookie.
  EXPECT_EQ(Gated(""), 401);
  EXPECT_EQ(Call("GET", "/api/v1/user/profile").json(), (Json{{"error", "not logged in"}}));

  cloud.AddAuthorizationCode("the-code", Account(kUk, "网盘用户"));
  auto before = system_clock::now();
  auto exchange = Call("POST", "/api/v1/auth/exchange", R"({"code":"the-code"})");
  ASSERT_EQ(exchange.status(), 200) << exchange.body();
  // Keys come out in alphabetical order and the body ends in a newline, so the whole body can be
  // compared as one string.
  EXPECT_EQ(exchange.body(),
            R"({"avatar_url":"https://example.test/4005009946.jpg","ok":true,"user_name":"网盘用户"})"
            "\n");
  const std::string set_cookie = exchange.headers().Get("Set-Cookie");
  // The token is 64 hex characters. Max-Age may be 2591999 or 2592000 because a second can tick
  // between setting the expiry and formatting the header.
  EXPECT_THAT(set_cookie, MatchesRegex("nimbrel_session=[0-9a-f]{64}; Path=/; "
                                       "Expires=[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                       "[0-9:]{8} GMT; Max-Age=259(1999|2000); HttpOnly; SameSite=Lax"));
  const std::string cookie = CookieOf(exchange);

  // The device was registered, bound under the NAS's name, and stored.
  auto bind = cloud.Requests("/rest/2.0/xpan/device", "bind");
  ASSERT_EQ(bind.size(), 1u);
  // The ID the fake handed out at registration is the one bound, and it is also written to
  // config.yaml.
  EXPECT_EQ(bind[0].Query("device_id"), "104771607rs1607808");
  EXPECT_EQ(bind[0].Query("device_name"), "Velqora");
  EXPECT_THAT(dir.ReadFile("config.yaml"), HasSubstr("104771607rs1607808"));

  auto stored = auth->store().Load().value();
  EXPECT_EQ(stored.UserID, kUk);
  EXPECT_EQ(stored.UserName, "网盘用户");
  // The stored expiry comes from the token's lifetime, at least 2592000 seconds after the request
  // started.
  EXPECT_GE(stored.Expiry, before + std::chrono::seconds(2592000));

  auto profile = Call("GET", "/api/v1/user/profile", "", cookie);
  ASSERT_EQ(profile.status(), 200) << profile.body();
  EXPECT_EQ(profile.json()["user_id"], kUk);
  EXPECT_EQ(profile.json()["total"], 2205465706496);

  // The leading space checks that the cookie value is trimmed before it is looked up.
  auto status = Call("GET", "/api/v1/auth/status", "", " " + cookie);
  EXPECT_EQ(status.body(),
            R"({"avatar_url":"https://example.test/4005009946.jpg","device_id":"104771607rs1607808",)"
            R"("logged_in":true,"user_name":"网盘用户"})"
            "\n");

  // No cookie is sent, yet logout clears the whole stored session (checked below) and answers with
  // an already-expired cookie.
  auto logout = Call("POST", "/api/v1/auth/logout");
  EXPECT_EQ(logout.status(), 204);
  EXPECT_EQ(logout.body(), "");
  EXPECT_EQ(logout.headers().Get("Set-Cookie"),
            "nimbrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Lax");
  // The cookie that was valid a moment ago is now refused, because its token went away with the
  // session.
  EXPECT_EQ(Gated(cookie), 401);
  EXPECT_EQ(auth->store().Load().value(), auth::Session{});
  // Logging out keeps the registered device ID in the configuration.
  EXPECT_THAT(dir.ReadFile("config.yaml"), HasSubstr("104771607rs1607808"));
  EXPECT_EQ(Call("GET", "/api/v1/auth/status", "", cookie).body(),
            R"({"avatar_url":"","device_id":"104771607rs1607808","logged_in":false,"user_name":""})"
            "\n");
}

TEST_F(AuthEndpointsTest, SecondBrowserOfTheSameAccountKeepsTheFirstIn) {
  const std::string first = LogIn();
  const std::string second = LogIn();
  // Each login gets its own browser token, and issuing the second leaves the first one valid.
  EXPECT_NE(first, second);
  EXPECT_EQ(Gated(first), 200);
  EXPECT_EQ(Gated(second), 200);
}

TEST_F(AuthEndpointsTest, AnotherAccountIsRefusedAndNothingChanges) {
  const std::string first = LogIn();
  const std::string session_before = dir.ReadFile("session.json");
  const std::string config_before = dir.ReadFile("config.yaml");

  cloud.AddAuthorizationCode("other", Account("123", "someone else"));
  auto refused = Call("POST", "/api/v1/auth/exchange", R"({"code":"other"})");
  // A code for a different account is refused while an account holds the device. The error names
  // the current holder, and no cookie is set.
  EXPECT_EQ(refused.status(), 409);
  EXPECT_EQ(refused.json()["error"], "当前设备已授权用户 网盘用户，请先退出登录后再授权其他用户");
  EXPECT_EQ(refused.headers().Get("Set-Cookie"), "");
  // Both files are compared byte for byte, so the refused exchange wrote nothing at all.
  EXPECT_EQ(dir.ReadFile("session.json"), session_before);
  EXPECT_EQ(dir.ReadFile("config.yaml"), config_before);
  EXPECT_EQ(Gated(first), 200);

  // After logging out, the other account may log in.
  Call("GET", "/api/v1/auth/logout");
  // The logout cleared the session, so the other account's exchange now succeeds.
  const std::string other = LogIn("123", "someone else");
  EXPECT_EQ(Gated(other), 200);
  EXPECT_EQ(auth->store().Load().value().UserName, "someone else");
}

TEST_F(AuthEndpointsTest, ExpiredSessionWhoseRefreshFailsLetsAnotherAccountIn) {
  const std::string first = LogIn();
  ASSERT_TRUE(auth->store().Update([](auth::Session s) -> Result<auth::Session> {
    // An expiry one second in the past makes the gate try a refresh, and the fake does not know
    // this refresh token, so the refresh fails.
    s.Expiry = system_clock::now() - std::chrono::seconds(1);
    s.RefreshToken = "122.used-up";
    return s;
  }));
  // A failed refresh counts as logged out, not as an error.
  EXPECT_EQ(Gated(first), 401);
  const std::string other = LogIn("123", "someone else");
  EXPECT_EQ(Gated(other), 200);
  EXPECT_EQ(Gated(first), 401);
  // Only the new account's browser token remains, so the first cookie cannot come back.
  EXPECT_EQ(auth->store().Load().value().BrowserTokens.size(), 1u);
}

TEST_F(AuthEndpointsTest, SeventeenthLoginEvictsTheOldestBrowser) {
  std::vector<std::string> cookies;
  // One login more than the limit: the oldest token (cookies[0]) is evicted, while the second and
  // the newest stay valid.
  for (std::size_t i = 0; i < auth::kMaxBrowserTokens + 1; ++i) cookies.push_back(LogIn());
  EXPECT_EQ(Gated(cookies[0]), 401);
  EXPECT_EQ(Gated(cookies[1]), 200);
  EXPECT_EQ(Gated(cookies.back()), 200);
}

TEST_F(AuthEndpointsTest, ExchangeRefusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", R"({"code":"x"})", 405, "method not allowed"},
      {"POST", "not json", 400, "invalid request body"},
      {"POST", R"({"code":""})", 400, "missing code"},
      {"POST", R"({"code":"unknown"})", 502,
       "oauth exchange failed: Invalid authorization code: unknown"},
  };
  // Covers, in order, the wrong method, a body that is not JSON, an empty code and a code the fake
  // rejects with 502. The fake's message is carried into the error.
  for (const Case& c : cases) {
    auto rec = Call(c.method, "/api/v1/auth/exchange", c.body);
    EXPECT_EQ(rec.status(), c.status) << c.body;
    EXPECT_EQ(rec.json()["error"], c.error) << c.body;
  }
  // None of the refused exchanges wrote a session.
  EXPECT_EQ(dir.ReadFile("session.json"), "");
}

TEST_F(AuthEndpointsTest, FailedBindStoresNoSession) {
  testing::Fault refused;
  // The bind answer carries errno 2 and the previous owner. The exchange fails with 502, and
  // neither a session nor a cookie is left behind.
  refused.body = R"({"errno":2,"errmsg":"","last_user":"old-owner"})";
  cloud.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "bind", refused);
  cloud.AddAuthorizationCode("code", Account(kUk, "网盘用户"));
  auto rec = Call("POST", "/api/v1/auth/exchange", R"({"code":"code"})");
  EXPECT_EQ(rec.status(), 502);
  EXPECT_EQ(rec.json()["error"], "device bind failed: errno=2，last_user=old-owner");
  EXPECT_EQ(dir.ReadFile("session.json"), "");
  EXPECT_EQ(rec.headers().Get("Set-Cookie"), "");
}

TEST_F(AuthEndpointsTest, Callback) {
  // A callback without a code query is refused before anything else happens.
  EXPECT_EQ(Call("GET", "/api/v1/auth/callback").json()["error"], "missing code");
  cloud.AddAuthorizationCode("cb-code", Account(kUk, "网盘用户"));
  auto rec = Call("GET", "/api/v1/auth/callback?code=cb-code&state=nimbrel");
  // A successful callback logs the browser in through a cookie and redirects to "/" with an empty
  // body.
  EXPECT_EQ(rec.status(), 302);
  EXPECT_EQ(rec.headers().Get("Location"), "/");
  EXPECT_EQ(rec.body(), "");
  EXPECT_EQ(Gated(CookieOf(rec)), 200);
}

TEST_F(AuthEndpointsTest, BrokenSessionFileIs500ForTheGateAndStatus) {
  const std::string cookie = LogIn();
  dir.WriteFile("session.json", "{broken");
  // Once a cookie is presented, an unreadable session file is a server error for both the gate and
  // status, not a logout.
  EXPECT_EQ(Gated(cookie), 500);
  EXPECT_EQ(Call("GET", "/api/v1/auth/status", "", cookie).status(), 500);
  // Without a cookie the gate does not read the file.
  EXPECT_EQ(Gated(""), 401);
}

TEST_F(AuthEndpointsTest, DemoModeOpensTheGate) {
  auto cfg = Settings();
  // An empty ClientID puts the service in demo mode, where the demo client stands in for the
  // cloud.
  cfg.ClientID = "";
  auto demo = auth::NewService(cfg, dir.Sub("session.json"), cloud.Hosts());
  auto deps = std::make_shared<Dependencies>();
  deps->Auth = demo;
  deps->Pan = pan::NewDemoClient();
  router = NewRouter(deps);

  // In demo mode the gate lets requests through without a cookie, while logging in is refused with
  // 503 because the configuration lacks a client_id.
  EXPECT_EQ(Call("GET", "/api/v1/files?path=/").status(), 200);
  EXPECT_EQ(Call("GET", "/api/v1/user/profile").status(), 200);
  auto status = Call("GET", "/api/v1/auth/status").json();
  EXPECT_EQ(status["demo"], true);
  EXPECT_EQ(status["logged_in"], false);
  auto login = Call("GET", "/api/v1/auth/login");
  EXPECT_EQ(login.status(), 503);
  EXPECT_EQ(login.json()["error"], "oauth client_id is required");
}

TEST_F(AuthEndpointsTest, WithoutAuthService) {
  // Dependencies with no auth service and no cloud client.
  router = NewRouter(std::make_shared<Dependencies>());
  for (const char* path : {"/api/v1/auth/login", "/api/v1/auth/exchange", "/api/v1/auth/callback"}) {
    // POST is used for all three paths, so the 503 answer comes before any method or body check.
    auto rec = Call("POST", path, "{}");
    EXPECT_EQ(rec.status(), 503) << path;
    EXPECT_EQ(rec.json()["error"], "auth is not configured") << path;
  }
  // Without a service, status reports only logged_in false, and logout still answers 204 with an
  // expiring cookie.
  EXPECT_EQ(Call("GET", "/api/v1/auth/status").body(), "{\"logged_in\":false}\n");
  auto logout = Call("GET", "/api/v1/auth/logout");
  EXPECT_EQ(logout.status(), 204);
  EXPECT_THAT(logout.headers().Get("Set-Cookie"), HasSubstr("Max-Age=0"));
}

// --- user endpoints --------------------------------------------------------

TEST_F(AuthEndpointsTest, UserEndpointsFillIdentityFromTheSession) {
  const std::string cookie = LogIn();
  // A cloud answer without a name or avatar: the session's fill them in.
  cloud.SetUserInfo(Json{{"errno", 0}, {"uk", 99}, {"netdisk_name", " "}, {"vip_type", 2}});
  // The fake answers per issued token; a token it does not know gets the
  // SetUserInfo body, so replace the stored token's account.
  ASSERT_TRUE(auth->store().Update([](auth::Session s) -> Result<auth::Session> {
    // An access token the fake did not issue makes its user-info lookup return the SetUserInfo
    // body above.
    s.AccessToken = "121.unknown-to-the-fake";
    return s;
  }));
  auto profile = Call("GET", "/api/v1/user/profile", "", cookie);
  ASSERT_EQ(profile.status(), 200) << profile.body();
  // The ID comes from the cloud answer (99). The name and avatar come from the stored session
  // because the cloud's name is blank. vip_type 2 turns svip on.
  EXPECT_EQ(profile.json()["user_id"], "99");
  EXPECT_EQ(profile.json()["user_name"], "网盘用户");
  EXPECT_EQ(profile.json()["avatar"], "https://example.test/4005009946.jpg");
  EXPECT_EQ(profile.json()["svip"], true);

  auto membership = Call("GET", "/api/v1/user/membership", "", cookie);
  EXPECT_EQ(membership.body(),
            R"({"user_id":"99","user_name":"网盘用户","avatar":"https://example.test/4005009946.jpg",)"
            R"("vip":true,"svip":true})"
            "\n");
  auto uinfo = Call("GET", "/api/v1/user/uinfo", "", cookie);
  EXPECT_EQ(uinfo.json()["uk"], 99);

  testing::Fault failing;
  failing.errno_value = -6;
  failing.errmsg = "Invalid Bduss";
  // The next user-info call fails with errno -6, and the profile endpoint answers 502 with the
  // cloud's errmsg as the error.
  cloud.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "uinfo", failing);
  auto failed = Call("GET", "/api/v1/user/profile", "", cookie);
  EXPECT_EQ(failed.status(), 502);
  EXPECT_EQ(failed.json()["error"], "Invalid Bduss");
}

TEST_F(AuthEndpointsTest, UserEndpointsWithoutCloudClient) {
  router = NewRouter(std::make_shared<Dependencies>());
  // Without a cloud client the user endpoints still answer 200 with placeholder identity and zero
  // quota, and uinfo answers an empty object.
  EXPECT_EQ(Call("GET", "/api/v1/user/profile").body(),
            R"({"user_name":"未配置百度网盘","avatar":"","total":0,"used":0})"
            "\n");
  EXPECT_EQ(Call("GET", "/api/v1/user/membership").body(),
            R"({"user_name":"未配置百度网盘","avatar":""})"
            "\n");
  EXPECT_EQ(Call("GET", "/api/v1/user/uinfo").body(), "{}\n");
}

}  // namespace
}  // namespace nimbrel::httpapi
