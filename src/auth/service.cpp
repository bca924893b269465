#include "auth/service.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <string_view>
#include <utility>

#include "auth/answer_fields.h"
#include "base/query.h"
#include "base/strings.h"

namespace nimbrel::auth {
namespace {

using std::chrono::system_clock;

// What the token endpoint answers, for a code or a refresh token.
struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;
  std::string error;
  std::string error_description;
};

Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  TokenAnswer a;
  auto st = answer::Decode(body,
                           {{"access_token", &a.access_token},
                            {"refresh_token", &a.refresh_token},
                            {"error", &a.error},
                            {"error_description", &a.error_description}},
                           {{"expires_in", &a.expires_in}});
  if (!st) return Fail(st.error().Wrap("decode oauth token answer"));
  return a;
}

// now + `seconds`, kept within what a time point can hold.
timefmt::SysTime ExpiryIn(std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::int64_t{100} * 366 * 24 * 3600;  // a century
  return system_clock::now() + std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
}

// `text` with the value after every "client_secret=", "code=" and
// "refresh_token=" replaced by "***" (up to the next "&", quote or white
// space). The HTTP client quotes the request address in its errors, and the
// token endpoint's address carries these secrets.
std::string HideTokenSecrets(std::string text) {
  for (std::string_view key : {"client_secret=", "code=", "refresh_token="}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at += key.size();
      if (at > key.size() && std::isalnum(static_cast<unsigned char>(text[at - key.size() - 1]))) {
        continue;  // part of a longer name
      }
      auto end = text.find_first_of("&\" \t\r\n", at);
      if (end == std::string::npos) end = text.size();
      text.replace(at, end - at, "***");
    }
  }
  return text;
}

// Asks the token endpoint with `values` as the query.
Result<TokenAnswer> RequestToken(const Context& ctx, net::HttpClient& client,
                                 const std::string& oauth_url, const query::Values& values) {
  net::ClientRequest req;
  req.url = oauth_url + "/oauth/2.0/token?" + query::Encode(values);
  auto resp = client.Do(ctx, req);
  if (!resp) {
    return Fail(Error(HideTokenSecrets(resp.error().message()), resp.error().kind()));
  }
  return DecodeTokenAnswer(resp->body);
}

}  // namespace

Service::Service(config::OAuthConfig cfg, std::string session_path,
                 std::shared_ptr<net::HttpClient> client, global::CloudHosts hosts)
    : cfg_(std::move(cfg)),
      store_(std::move(session_path)),
      client_(std::move(client)),
      hosts_(std::move(hosts)) {}

std::shared_ptr<Service> NewService(config::OAuthConfig cfg, std::string session_path,
                                    const global::CloudHosts& hosts) {
  net::HttpClientOptions options;
  options.timeout = std::chrono::seconds(15);
  return std::make_shared<Service>(std::move(cfg), std::move(session_path),
                                   std::make_shared<net::HttpClient>(options), hosts);
}

Status Service::LoginConfigError() const {
  if (strings::TrimSpace(cfg_.ClientID).empty()) return Fail("oauth client_id is required");
  if (strings::TrimSpace(cfg_.ClientSecret).empty()) return Fail("oauth client_secret is required");
  return {};
}

std::string Service::LoginURL(std::string_view state) const {
  return hosts_.oauth_url + "/oauth/2.0/authorize?" +
         query::Encode({{"client_id", cfg_.ClientID},
                        {"display", "page"},
                        {"redirect_uri", "oob"},
                        {"response_type", "code"},
                        {"scope", "basic,netdisk"},
                        {"state", std::string(state)}});
}

Result<Session> Service::ExchangeCodeWithoutSaving(const Context& ctx, const std::string& code) {
  if (cfg_.ClientID.empty() || cfg_.ClientSecret.empty()) {
    return Fail("oauth config is incomplete");
  }
  auto answer = RequestToken(ctx, *client_, hosts_.oauth_url,
                             {{"client_id", cfg_.ClientID},
                              {"client_secret", cfg_.ClientSecret},
                              {"code", code},
                              {"grant_type", "authorization_code"},
                              {"redirect_uri", "oob"}});
  if (!answer) return Fail(answer.error());
  if (!answer->error.empty()) return Fail("oauth exchange failed: " + answer->error_description);
  if (answer->access_token.empty()) return Fail("oauth exchange failed: empty access_token");
  Session session;
  session.AccessToken = std::move(answer->access_token);
  session.RefreshToken = std::move(answer->refresh_token);
  session.Expiry = ExpiryIn(answer->expires_in);
  return session;
}

Result<Session> Service::Refresh(const Context& ctx, const std::string& refresh_token) {
  auto answer = RequestToken(ctx, *client_, hosts_.oauth_url,
                             {{"client_id", cfg_.ClientID},
                              {"client_secret", cfg_.ClientSecret},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", refresh_token}});
  if (!answer) return Fail(answer.error());
  if (!answer->error.empty()) return Fail("oauth refresh failed: " + answer->error_description);
  if (answer->access_token.empty()) return Fail("oauth refresh failed: empty access_token");

  // The stored account and browsers stay. A session changed meanwhile (log
  // out, another login) is not overwritten with tokens of the old one.
  return store_.Update([&](Session stored) -> Result<Session> {
    if (stored.RefreshToken != refresh_token) return Fail("session changed during refresh");
    stored.AccessToken = answer->access_token;
    stored.RefreshToken = answer->refresh_token;
    stored.Expiry = ExpiryIn(answer->expires_in);
    return stored;
  });
}

Result<Session> Service::RefreshOnce(const Context& ctx, const std::string& refresh_token) {
  // A refresh that finished just before this one began has already used up
  // the token: take its result from the file instead of asking again.
  if (auto stored = store_.Load(); stored && stored->RefreshToken != refresh_token &&
                                   stored->Valid()) {
    return *stored;
  }
  return Refresh(ctx, refresh_token);
}

Result<SessionState> Service::CurrentSession(const Context& ctx) {
  auto stored = store_.Load();
  if (!stored) return Fail(stored.error());
  if (stored->AccessToken.empty()) return SessionState{};
  if (stored->Valid()) return SessionState{std::move(*stored), true};

  // Every caller that finds this expired token waits for one refresh. It
  // runs to its end even when the caller that started it goes away.
  const std::string token = stored->RefreshToken;
  auto refreshed = refreshes_.Do(ctx, token, [&] {
    return RefreshOnce(Context::Background(), token);
  });
  if (!refreshed) return SessionState{};
  return SessionState{std::move(*refreshed), true};
}

Result<SessionState> Service::CurrentBrowserSession(const Context& ctx,
                                                    std::string_view browser_token) {
  std::string_view token = strings::TrimSpace(browser_token);
  if (token.empty()) return SessionState{};
  auto current = CurrentSession(ctx);
  if (!current) return Fail(current.error());
  if (!current->valid || !HoldsBrowserToken(current->session, token)) return SessionState{};
  return current;
}

Result<BrowserSession> Service::IssueBrowserSession(const Context& ctx) {
  auto current = CurrentSession(ctx);
  if (!current) return Fail(current.error());
  if (!current->valid) return Fail("not logged in");
  auto token = newBrowserToken();
  if (!token) return Fail(token.error());
  auto stored = store_.Update([&](Session s) -> Result<Session> {
    // Logged out, or another account logged in, since the check above.
    if (s.AccessToken.empty() || s.UserID != current->session.UserID) {
      return Fail("not logged in");
    }
    s.BrowserTokens = appendBrowserToken(s.BrowserTokens, *token);
    s.BrowserToken.clear();
    return s;
  });
  if (!stored) return Fail(stored.error());
  return BrowserSession{std::move(*token), stored->Expiry};
}

}  // namespace nimbrel::auth
