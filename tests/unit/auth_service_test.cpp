/*
 * Tests auth::Service against a fake cloud and a temp dir: configuration checks and the login URL,
 * code exchange, loading and refreshing the stored session, browser tokens, and device
 * registration and binding. Faults built by Answer, Errno and Slow are injected on the fake to
 * replace or delay its answers. StoreLogin and Expire set up a stored session the way a login
 * leaves it, and then push it past expiry so the next read must refresh. TokenRequests counts the
 * token endpoint's calls by grant type, to check how many refreshes actually went out.
 */
#include "auth/service.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace nimbrel::auth {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CloudHost;
using testing::Fault;

// Replaces the fake's answer with a raw HTTP status and body for `times` requests.
// FailedRefreshIsNotLoggedInAndLeavesTheFile passes -1, and all three of its refresh attempts see
// the fault.
Fault Answer(int status, std::string body, int times = 1) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.times = times;
  return f;
}
// Builds a fault that answers with a cloud errno and errmsg instead of an HTTP error status.
Fault Errno(std::int64_t errno_value, std::string errmsg = "") {
  Fault f;
  f.errno_value = errno_value;
  f.errmsg = std::move(errmsg);
  return f;
}
// Delays the answer by 300 ms but leaves it unchanged (delay_only). This keeps a refresh in flight
// long enough for other threads, or a logout, to overlap with it.
Fault Slow() {
  Fault f;
  f.delay = std::chrono::milliseconds(300);
  f.delay_only = true;
  return f;
}

// Unlike the handler tests' settings, these set no AppName.
config::OAuthConfig Settings() {
  config::OAuthConfig cfg;
  cfg.ClientID = "client-id-0001";
  cfg.ClientSecret = "client-secret-0001";
  cfg.DeviceType = "202007311590022887";
  return cfg;
}

Json Account(const std::string& uk, const std::string& name) {
  return {{"errno", 0}, {"uk", std::stoll(uk)}, {"netdisk_name", name},
          {"baidu_name", name}, {"avatar_url", "https://example.test/" + uk + ".jpg"}};
}

class AuthServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Service> NewAuth(config::OAuthConfig cfg = Settings()) {
    return NewService(std::move(cfg), dir.Sub("session.json"), cloud.Hosts());
  }

  // A session of the fake's account, stored as the login leaves it.
  Session StoreLogin(Service& auth, const std::string& code = "code-1") {
    // The exchange leaves UserID empty (see ExchangeSendsTheCodeAndStoresNothing), so it is filled
    // in before saving, as the login flow does.
    cloud.AddAuthorizationCode(code, Account("4005009946", "网盘用户"));
    auto s = auth.ExchangeCodeWithoutSaving(Context::Background(), code);
    EXPECT_TRUE(s) << s.error().message();
    s->UserID = "4005009946";
    EXPECT_TRUE(auth.store().Save(*s));
    return *s;
  }

  void Expire(Service& auth) {
    auto st = auth.store().Update([](Session s) -> Result<Session> {
      // One second in the past, so the next session read sees the token as expired and refreshes.
      s.Expiry = system_clock::now() - std::chrono::seconds(1);
      return s;
    });
    ASSERT_TRUE(st);
  }

  int TokenRequests(const std::string& grant) {
    int n = 0;
    // The comparison is a bool, so each matching call adds 1.
    for (const auto& r : cloud.Requests("/oauth/2.0/token")) n += r.Query("grant_type") == grant;
    return n;
  }

  testing::TempDir dir;
  testing::FakeCloud cloud;
  Context ctx = Context::Background();
};

TEST_F(AuthServiceTest, LoginConfigErrorAndLoginURL) {
  auto cfg = Settings();
  // A ClientID of only spaces counts as missing and also puts the service in demo mode. A missing
  // secret only yields a configuration error.
  cfg.ClientID = "  ";
  EXPECT_EQ(NewAuth(cfg)->LoginConfigError().error().message(), "oauth client_id is required");
  EXPECT_TRUE(NewAuth(cfg)->DemoMode());
  cfg = Settings();
  cfg.ClientSecret = "";
  EXPECT_EQ(NewAuth(cfg)->LoginConfigError().error().message(), "oauth client_secret is required");

  auto auth = NewAuth();
  // With complete settings, LoginConfigError returns a success result.
  EXPECT_TRUE(auth->LoginConfigError());
  EXPECT_FALSE(auth->DemoMode());
  // Query keys are sorted, the comma in the scope is percent-encoded as %2C, and redirect_uri is
  // "oob".
  EXPECT_EQ(auth->LoginURL("nimbrel"),
            cloud.URL(CloudHost::kOAuth) +
                "/oauth/2.0/authorize?client_id=client-id-0001&display=page&redirect_uri=oob"
                "&response_type=code&scope=basic%2Cnetdisk&state=nimbrel");
}

TEST_F(AuthServiceTest, ExchangeSendsTheCodeAndStoresNothing) {
  auto auth = NewAuth();
  cloud.AddAuthorizationCode("the code", Account("1", "a"));
  auto before = system_clock::now();
  auto s = auth->ExchangeCodeWithoutSaving(ctx, "the code");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->AccessToken.empty());
  EXPECT_FALSE(s->RefreshToken.empty());
  // The expiry is derived from the token's lifetime, at least 2592000 seconds after the call.
  EXPECT_GE(s->Expiry, before + std::chrono::seconds(2592000));
  EXPECT_TRUE(s->UserID.empty());

  auto calls = cloud.Requests("/oauth/2.0/token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].QueryKeys(),
              ElementsAre("client_id", "client_secret", "code", "grant_type", "redirect_uri"));
  EXPECT_EQ(calls[0].Query("code"), "the code");
  EXPECT_EQ(calls[0].Query("grant_type"), "authorization_code");
  EXPECT_EQ(calls[0].Query("redirect_uri"), "oob");
  // The exchange returns a session but leaves the file untouched.
  EXPECT_EQ(dir.ReadFile("session.json"), "");
}

TEST_F(AuthServiceTest, ExchangeFailures) {
  auto cfg = Settings();
  cfg.ClientSecret = "";
  // An incomplete configuration fails before any request reaches the token endpoint.
  EXPECT_EQ(NewAuth(cfg)->ExchangeCodeWithoutSaving(ctx, "x").error().message(),
            "oauth config is incomplete");
  EXPECT_TRUE(cloud.Requests("/oauth/2.0/token").empty());

  auto auth = NewAuth();
  EXPECT_EQ(auth->ExchangeCodeWithoutSaving(ctx, "unknown").error().message(),
            "oauth exchange failed: Invalid authorization code: unknown");

  cloud.InjectFault(CloudHost::kOAuth, "GET", "/oauth/2.0/token", "",
                    Answer(502, "<html>bad gateway</html>"));
  // A non-JSON 502 answer fails with a decode error instead of an OAuth error message.
  auto bad = auth->ExchangeCodeWithoutSaving(ctx, "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("decode oauth token answer"));
}

TEST_F(AuthServiceTest, TransportErrorsHideTheSecrets) {
  auto hosts = cloud.Hosts();
  // Nothing listens on port 1, so the connection is refused and the error text includes the
  // request URL with the client secret masked.
  hosts.oauth_url = "http://127.0.0.1:1";  // nothing listens there
  auto auth = NewService(Settings(), dir.Sub("session.json"), hosts);
  auto exchanged = auth->ExchangeCodeWithoutSaving(ctx, "secret-code-42");
  ASSERT_FALSE(exchanged);
  EXPECT_THAT(exchanged.error().message(), HasSubstr("client_secret=***"));
  auto refreshed = auth->Refresh(ctx, "122.secret-refresh");
  ASSERT_FALSE(refreshed);
  for (const std::string& text : {exchanged.error().message(), refreshed.error().message()}) {
    EXPECT_THAT(text, Not(HasSubstr("client-secret-0001")));
    EXPECT_THAT(text, Not(HasSubstr("secret-code-42")));
    EXPECT_THAT(text, Not(HasSubstr("secret-refresh")));
  }
}

TEST_F(AuthServiceTest, CurrentSessionWithoutFileIsNotValidAndCreatesNothing) {
  auto auth = NewAuth();
  auto s = auth->CurrentSession(ctx);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->valid);
  struct stat st;
  // A read with no file returns a not-valid session and does not create the file.
  EXPECT_NE(stat(dir.Sub("session.json").c_str(), &st), 0);
}

TEST_F(AuthServiceTest, UnreadableSessionFileIsTheOnlyError) {
  dir.WriteFile("session.json", "{broken");
  auto auth = NewAuth();
  EXPECT_FALSE(auth->CurrentSession(ctx));
  // A broken file fails both the plain read and the token read. CurrentBrowserSession skips the
  // file when the token is blank after trimming.
  EXPECT_FALSE(auth->CurrentBrowserSession(ctx, "token"));
  // A blank token does not even read the file.
  auto blank = auth->CurrentBrowserSession(ctx, "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->valid);
}

// Many requests that find the same expired token share one refresh; the
// account and the browsers stay.
TEST_F(AuthServiceTest, ExpiredTokenIsRefreshedOnceForConcurrentCallers) {
  auto auth = NewAuth();
  Session old = StoreLogin(*auth);
  auto issued = auth->IssueBrowserSession(ctx);
  ASSERT_TRUE(issued);
  Expire(*auth);
  // The slow refresh keeps the first refresher waiting, so the other seven callers find it pending
  // and share its result.
  cloud.InjectFault(CloudHost::kOAuth, "GET", "/oauth/2.0/token", "",
                    Slow());

  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto s = auth->CurrentBrowserSession(ctx, issued->token);
      if (s && s->valid) ++valid;
    });
  }
  for (auto& t : threads) t.join();
  // All eight callers get a valid session from a single refresh request. The new tokens keep the
  // user ID and the browser token list.
  EXPECT_EQ(valid.load(), 8);
  EXPECT_EQ(TokenRequests("refresh_token"), 1);

  Session now = auth->store().Load().value();
  EXPECT_NE(now.AccessToken, old.AccessToken);
  EXPECT_NE(now.RefreshToken, old.RefreshToken);
  EXPECT_TRUE(now.Valid());
  EXPECT_EQ(now.UserID, "4005009946");
  EXPECT_THAT(now.BrowserTokens, ElementsAre(issued->token));
  // The next caller finds the new token valid and asks nothing.
  EXPECT_TRUE(auth->CurrentSession(ctx)->valid);
  EXPECT_EQ(TokenRequests("refresh_token"), 1);
}

TEST_F(AuthServiceTest, FailedRefreshIsNotLoggedInAndLeavesTheFile) {
  auto auth = NewAuth();
  StoreLogin(*auth);
  Expire(*auth);
  const std::string before = dir.ReadFile("session.json");
  cloud.InjectFault(CloudHost::kOAuth, "GET", "/oauth/2.0/token", "",
                    Answer(400,
                           R"({"error":"expired_token","error_description":"refresh token has been used"})",
                           -1));
  auto s = auth->CurrentSession(ctx);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->valid);
  // A failed refresh is reported as not logged in, not as an error, and the file keeps the expired
  // session.
  EXPECT_EQ(dir.ReadFile("session.json"), before);
  EXPECT_EQ(auth->Refresh(ctx, "r").error().message(),
            "oauth refresh failed: refresh token has been used");
  // Tried again on the next call.
  EXPECT_FALSE(auth->CurrentSession(ctx)->valid);
  // Three requests: the first CurrentSession, the direct Refresh and the second CurrentSession.
  // The failure is not remembered, so each read tries again.
  EXPECT_EQ(TokenRequests("refresh_token"), 3);
}

TEST_F(AuthServiceTest, LogOutDuringRefreshIsNotUndone) {
  auto auth = NewAuth();
  StoreLogin(*auth);
  Expire(*auth);
  cloud.InjectFault(CloudHost::kOAuth, "GET", "/oauth/2.0/token", "",
                    Slow());
  // The refresh takes 300 ms, and the logout lands about 100 ms into it.
  std::thread refresher([&] { EXPECT_FALSE(auth->CurrentSession(ctx)->valid); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(auth->store().Save(Session{}));
  refresher.join();
  // After the refresh finishes, the store still holds the empty session, so the refreshed tokens
  // were not written over the logout.
  EXPECT_EQ(auth->store().Load().value(), Session{});
}

TEST_F(AuthServiceTest, BrowserSessions) {
  auto auth = NewAuth();
  // A token cannot be issued without a stored login.
  EXPECT_EQ(auth->IssueBrowserSession(ctx).error().message(), "not logged in");

  Session s = StoreLogin(*auth);
  ASSERT_TRUE(auth->store().Update([](Session stored) -> Result<Session> {
    stored.BrowserToken = "legacy-token";
    return stored;
  }));
  // The single BrowserToken field is still accepted, with surrounding whitespace trimmed from the
  // presented token.
  EXPECT_TRUE(auth->CurrentBrowserSession(ctx, " legacy-token\t")->valid);

  auto issued = auth->IssueBrowserSession(ctx);
  ASSERT_TRUE(issued);
  // A browser token expires together with the session it belongs to.
  EXPECT_EQ(issued->expiry, s.Expiry);
  auto held = auth->CurrentBrowserSession(ctx, " " + issued->token + " ");
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->valid);
  EXPECT_EQ(held->session.UserID, "4005009946");
  // Issuing a token retires the single token of earlier releases.
  EXPECT_FALSE(auth->CurrentBrowserSession(ctx, "legacy-token")->valid);
  // An unknown token and an empty token both give a not-valid session, not an error.
  EXPECT_FALSE(auth->CurrentBrowserSession(ctx, "other")->valid);
  EXPECT_FALSE(auth->CurrentBrowserSession(ctx, "")->valid);
}

// --- device registration and binding ---------------------------------------

TEST_F(AuthServiceTest, RegistersWithGeneratedAddressAndKeepsTheNewID) {
  auto auth = NewAuth();
  auto id = auth->EnsureRegisteredDevice(ctx, "4005009946");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, auth->DeviceID());
  auto calls = cloud.Requests("/rest/2.0/xpan/device", "register");
  ASSERT_EQ(calls.size(), 1u);
  // Registration sends only the address, the device type and the method. The address is
  // makeDeviceAddr of the user ID, 32 lowercase hex characters, and the User-Agent is the fake's
  // site host.
  EXPECT_THAT(calls[0].QueryKeys(), ElementsAre("device_addr", "device_type", "method"));
  EXPECT_EQ(calls[0].Query("device_addr"), makeDeviceAddr("4005009946"));
  EXPECT_THAT(calls[0].Query("device_addr"), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(calls[0].Query("device_type"), "202007311590022887");
  EXPECT_EQ(calls[0].headers.Get("User-Agent"), cloud.Hosts().SiteHost());
  // The address made in this run is kept, so the next login registers again.
  ASSERT_TRUE(auth->EnsureRegisteredDevice(ctx, "4005009946"));
  EXPECT_EQ(cloud.Requests("/rest/2.0/xpan/device", "register").size(), 2u);
}

TEST_F(AuthServiceTest, DeviceIDSourcesAndLegacyType) {
  auto cfg = Settings();
  cfg.DeviceID = " stored-id ";
  auto stored = NewAuth(cfg);
  // A configured DeviceID is trimmed and used as is, and no registration request goes out.
  EXPECT_EQ(stored->DeviceID(), "stored-id");
  EXPECT_EQ(stored->EnsureRegisteredDevice(ctx, "1").value(), "stored-id");
  EXPECT_TRUE(cloud.Requests("/rest/2.0/xpan/device").empty());

  // A configured DeviceAddr replaces the generated address in the register request.
  cfg.DeviceAddr = "mac-addr";
  ASSERT_TRUE(NewAuth(cfg)->EnsureRegisteredDevice(ctx, "1"));
  auto calls = cloud.Requests("/rest/2.0/xpan/device", "register");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Query("device_addr"), "mac-addr");

  cfg = Settings();
  cfg.DeviceType = "";
  // With DeviceType empty, a DeviceID that looks like a legacy device type is sent as device_type
  // and registration still happens. With neither set, registration fails before sending anything.
  cfg.DeviceID = "202007311590022887";
  ASSERT_TRUE(NewAuth(cfg)->EnsureRegisteredDevice(ctx, "1"));
  calls = cloud.Requests("/rest/2.0/xpan/device", "register");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Query("device_type"), "202007311590022887");

  cfg.DeviceID = "";
  EXPECT_EQ(NewAuth(cfg)->EnsureRegisteredDevice(ctx, "1").error().message(),
            "oauth.device_type is required");

  // Whitespace is trimmed: ten digits pass, while nine digits or a trailing letter do not.
  EXPECT_TRUE(looksLikeLegacyDeviceType(" 1234567890 "));
  EXPECT_FALSE(looksLikeLegacyDeviceType("123456789"));
  EXPECT_FALSE(looksLikeLegacyDeviceType("12345678901a"));
}

TEST_F(AuthServiceTest, RegisterFailures) {
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {Answer(500, "  busy \n"), "device register failed: busy"},
      {Errno(42100, " device type not exist "),
       "device register failed: device type not exist"},
      {Errno(7), "device register failed: errno=7"},
      {Answer(200, R"({"errno":0,"errmsg":"","device_id":"  "})"),
       "device register failed: empty device_id"},
  };
  // Each case builds a new service, so no device ID from an earlier case is remembered. The HTTP
  // error body is trimmed, errmsg wins over errno, and errno shows only when errmsg is empty.
  for (const Case& c : cases) {
    cloud.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "register", c.fault);
    auto id = NewAuth()->EnsureRegisteredDevice(ctx, "1");
    ASSERT_FALSE(id) << c.want;
    EXPECT_EQ(id.error().message(), c.want);
  }
  // A numeric device_id does not decode as a string, so the error names the register answer.
  cloud.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "register",
                    Answer(200, R"({"errno":0,"device_id":12})"));
  EXPECT_THAT(NewAuth()->EnsureRegisteredDevice(ctx, "1").error().message(),
              HasSubstr("decode device register answer"));
}

TEST_F(AuthServiceTest, BindSendsTrimmedValuesAndReportsEveryFailure) {
  auto auth = NewAuth();
  // Token, device ID and name are trimmed before sending. A name that is blank after trimming
  // leaves device_name out of the query.
  ASSERT_TRUE(auth->BindDevice(ctx, " tok ", " dev ", " Velqora "));
  ASSERT_TRUE(auth->BindDevice(ctx, "tok", "dev", "  "));
  auto calls = cloud.Requests("/rest/2.0/xpan/device", "bind");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0].QueryKeys(), ElementsAre("access_token", "device_id", "device_name", "method"));
  EXPECT_EQ(calls[0].Query("access_token"), "tok");
  EXPECT_EQ(calls[0].Query("device_id"), "dev");
  EXPECT_EQ(calls[0].Query("device_name"), "Velqora");
  EXPECT_THAT(calls[1].QueryKeys(), ElementsAre("access_token", "device_id", "method"));

  // Values that are blank after trimming are refused with their own messages.
  EXPECT_EQ(auth->BindDevice(ctx, " ", "dev", "").error().message(),
            "device bind failed: missing access_token");
  EXPECT_EQ(auth->BindDevice(ctx, "tok", "", "").error().message(),
            "device bind failed: missing device_id");
  struct Case {
    Fault fault;
    std::string want;
  } cases[] = {
      {Answer(403, " forbidden "), "device bind failed: forbidden"},
      {Answer(200, R"({"errno":2,"errmsg":"","last_user":" someone "})"),
       "device bind failed: errno=2，last_user=someone"},
      {Errno(3, "already bound"), "device bind failed: already bound"},
  };
  // For an HTTP error the error uses the trimmed body. Errno 2 with no errmsg reports the errno
  // and the trimmed last_user, and otherwise the errmsg is used.
  for (const Case& c : cases) {
    cloud.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "bind", c.fault);
    auto st = auth->BindDevice(ctx, "tok", "dev", "");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::auth
