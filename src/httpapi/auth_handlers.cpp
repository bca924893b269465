/*
 * Implements the log-in endpoints around one authorization service. A code exchange reads the
 * stored session, exchanges the code without saving, fetches the new account's profile, applies
 * the one-account rule, binds the device, and then writes through the store's Update so the rule
 * is checked again against whatever is stored at that moment. Only after that is a browser token
 * issued and set as a cookie. Failures carry their HTTP status in LoginFailure from the exchange
 * up to the handler that answers them.
 */
#include "httpapi/auth_handlers.h"

#include <chrono>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "auth/service.h"
#include "base/strings.h"
#include "config/config.h"
#include "httpapi/request.h"
#include "httpapi/respond.h"
#include "pan/baidu_client.h"

namespace nimbrel::httpapi {
namespace {

using std::chrono::system_clock;

// A failed or refused login, with the status it is answered with.
struct LoginFailure {
  int status;
  std::string message;
};
using LoginResult = std::expected<auth::Session, LoginFailure>;

// Refusals under the one-account rule ("authorized user mismatch") are 409;
// everything else that fails during the exchange is the cloud's or the
// store's failure, 502.
std::unexpected<LoginFailure> authorizedUserMismatch(std::string message) {
  return std::unexpected(LoginFailure{409, std::move(message)});
}
std::unexpected<LoginFailure> exchangeFailure(const Error& error) {
  return std::unexpected(LoginFailure{502, error.message()});
}

void respondAuthExchangeError(net::ResponseWriter& w, const LoginFailure& failure) {
  respondError(w, failure.status, failure.message);
}

// "Thu, 01 Jan 1970 00:00:00 GMT"
std::string httpDate(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the literal "GMT" in the format; the longest result fits
  // well within 64 bytes.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void setBrowserSessionCookie(net::ResponseWriter& w, const std::string& token,
                             system_clock::time_point expiry) {
  std::string cookie = fmt::format("{}={}; Path=/", kSessionCookie, token);
  // A zero expiry leaves out both Expires and Max-Age, which makes this a cookie that ends with
  // the browser session.
  if (!timefmt::IsZero(expiry)) {
    cookie += "; Expires=" + httpDate(expiry);
    auto max_age = std::chrono::duration_cast<std::chrono::seconds>(expiry - system_clock::now());
    // Once the expiry has passed, Max-Age is omitted, while Expires still states the past time.
    if (max_age.count() > 0) cookie += fmt::format("; Max-Age={}", max_age.count());
  }
  cookie += "; HttpOnly; SameSite=Lax";
  w.header().Add("Set-Cookie", cookie);
}

void clearBrowserSessionCookie(net::ResponseWriter& w) {
  // An epoch Expires plus Max-Age=0 makes the browser drop the cookie; the name and Path match the
  // ones setBrowserSessionCookie uses, so the same cookie is replaced.
  w.header().Add("Set-Cookie", fmt::format("{}=; Path=/; Expires={}; Max-Age=0; HttpOnly; "
                                           "SameSite=Lax",
                                           kSessionCookie, httpDate(system_clock::time_point{})));
}

bool requireAuth(net::ResponseWriter& w, const Dependencies& deps) {
  // Handlers call this first because later steps dereference deps.Auth without checking it.
  if (deps.Auth) return true;
  respondError(w, 503, "auth is not configured");
  return false;
}

// The account behind a fresh session, read with a client that uses exactly
// its access token. No profile when there is no cloud drive client.
Result<std::optional<pan::UserProfile>> profileForSession(const net::Request& r,
                                                          const Dependencies& deps,
                                                          const auth::Session& session) {
  // A nullopt profile is refused by applyOneAccountRule whenever a valid session already exists.
  if (!deps.Pan) return std::nullopt;
  // The token getter returns the fresh session's access token, captured by value, because that
  // session has not been stored yet and the stored token may belong to another account.
  auto client = pan::NewBaiduClient(
      [token = session.AccessToken](const Context&) -> Result<std::string> { return token; },
      [auth = deps.Auth] { return auth->DeviceID(); }, deps.Auth->hosts());
  auto profile = client->GetProfile(r.ctx);
  if (!profile) return Fail(profile.error());
  return *profile;
}

std::optional<std::unexpected<LoginFailure>> ensureAuthorizedUserAllowed(
    const auth::Session& existing, const pan::UserProfile& profile) {
  // Ids are trimmed, so ids that differ only by surrounding whitespace count as the same account.
  // A blank id on either side is refused rather than treated as a match.
  std::string_view existing_id = strings::TrimSpace(existing.UserID);
  std::string_view new_id = strings::TrimSpace(profile.UserID);
  if (new_id.empty()) return authorizedUserMismatch("无法确认新授权用户身份");
  if (existing_id.empty()) return authorizedUserMismatch("无法确认当前已授权用户身份");
  if (existing_id == new_id) return std::nullopt;
  return authorizedUserMismatch(fmt::format(
      "当前设备已授权用户 {}，请先退出登录后再授权其他用户", existing.UserName));
}

// The one-account rule: while a session is valid, only its own account may
// log in again, and its browsers stay logged in. Otherwise any account may,
// and the old browsers are dropped.
LoginResult applyOneAccountRule(const auth::SessionState& existing,
                                const std::optional<pan::UserProfile>& profile,
                                auth::Session fresh) {
  // The fresh session goes through untouched here; only the same-account path below copies
  // BrowserToken and BrowserTokens.
  if (!existing.valid) return fresh;
  if (!profile) return authorizedUserMismatch("无法确认新授权用户身份");
  if (auto refusal = ensureAuthorizedUserAllowed(existing.session, *profile)) return *refusal;
  fresh.BrowserToken = existing.session.BrowserToken;
  fresh.BrowserTokens = existing.session.BrowserTokens;
  return fresh;
}

Status bindUserDevice(const net::Request& r, const Dependencies& deps,
                      const std::string& access_token, const std::string& user_id) {
  // Binding is skipped without a service or a config path, since the device id could not be saved.
  if (!deps.Auth || strings::TrimSpace(deps.ConfigPath).empty()) return {};
  auto device_id = deps.Auth->EnsureRegisteredDevice(r.ctx, user_id);
  if (!device_id) return Fail(device_id.error());
  // A blank device id from registration ends binding without an error.
  if (strings::TrimSpace(*device_id).empty()) return {};
  if (auto st = deps.Auth->BindDevice(r.ctx, access_token, *device_id, deps.AppName); !st) {
    return st;
  }
  return config::SaveOAuthDeviceID(deps.ConfigPath, *device_id);
}

LoginResult exchangeAuthorizedSession(const net::Request& r, const Dependencies& deps,
                                      const std::string& code) {
  auth::Service& auth = *deps.Auth;
  auto existing = auth.CurrentSession(r.ctx);
  if (!existing) return exchangeFailure(existing.error());
  auto fresh = auth.ExchangeCodeWithoutSaving(r.ctx, code);
  if (!fresh) return exchangeFailure(fresh.error());
  auto profile = profileForSession(r, deps, *fresh);
  if (!profile) return exchangeFailure(profile.error());

  // Profile fields are copied and the device is bound only after the rule passes, so a refused
  // login never reaches bindUserDevice.
  auto session = applyOneAccountRule(*existing, *profile, std::move(*fresh));
  if (!session) return session;
  // Without a profile, which is possible only when no valid session exists, the session is stored
  // without user fields and no device is bound.
  if (*profile) {
    session->UserID = (*profile)->UserID;
    session->UserName = (*profile)->UserName;
    session->AvatarURL = (*profile)->Avatar;
    if (auto st = bindUserDevice(r, deps, session->AccessToken, session->UserID); !st) {
      return exchangeFailure(st.error());
    }
  }

  // The rule is applied once more to the session stored at the moment of
  // writing: a login or log-out that finished while this one talked to the
  // cloud is respected, and the browsers it let in are carried over.
  std::optional<LoginFailure> refusal;
  // A refusal inside the callback is kept in refusal so that it is still answered with its own
  // status; otherwise only the message of the Fail result would remain, and that is answered as
  // 502.
  auto stored = auth.store().Update([&](auth::Session current) -> Result<auth::Session> {
    const bool unchanged = current == existing->session;
    // While the stored session is still the one read earlier, CurrentSession's earlier validity
    // verdict also counts, so the check does not rest on Valid() alone.
    const bool valid = current.Valid() || (unchanged && existing->valid);
    auto next = applyOneAccountRule({std::move(current), valid}, *profile, *session);
    if (!next) {
      refusal = next.error();
      return Fail(next.error().message);
    }
    return std::move(*next);
  });
  // refusal is checked before stored because a refused update also leaves stored failed.
  if (refusal) return std::unexpected(*refusal);
  if (!stored) return exchangeFailure(stored.error());
  return std::move(*stored);
}

// The exchange's end shared by the exchange endpoint and the callback:
// exchange, issue the browser token, set the cookie. Returns the stored
// session, or nothing after answering the failure.
std::optional<auth::Session> logIn(net::ResponseWriter& w, const net::Request& r,
                                   const Dependencies& deps, const std::string& code) {
  auto session = exchangeAuthorizedSession(r, deps, code);
  if (!session) {
    respondAuthExchangeError(w, session.error());
    return std::nullopt;
  }
  // The token is issued after the session is stored. If issuing fails, the session stays stored
  // and 500 is answered without a cookie.
  auto browser = deps.Auth->IssueBrowserSession(r.ctx);
  if (!browser) {
    respondError(w, 500, browser.error().message());
    return std::nullopt;
  }
  setBrowserSessionCookie(w, browser->token, browser->expiry);
  return std::move(*session);
}

}  // namespace

void handleAuthLogin(net::ResponseWriter& w, net::Request& /*r*/, const Dependencies& deps) {
  if (!requireAuth(w, deps)) return;
  if (auto st = deps.Auth->LoginConfigError(); !st) {
    respondError(w, 503, st.error().message());
    return;
  }
  respondJSON(w, 200,
              Json{{"url", deps.Auth->LoginURL("nimbrel")}, {"mode", "oob"},
                   {"app_name", deps.AppName}});
}

void handleAuthExchange(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireAuth(w, deps)) return;
  if (!requireMethod(w, r, "POST")) return;
  std::string code;
  BodyDecoder body(r);
  body.Field("code", code);
  if (body.RespondIfFailed(w, "invalid request body")) return;
  if (code.empty()) {
    respondError(w, 400, "missing code");
    return;
  }
  auto session = logIn(w, r, deps, code);
  if (!session) return;
  respondJSON(w, 200,
              Json{{"ok", true}, {"user_name", session->UserName},
                   {"avatar_url", session->AvatarURL}});
}

void handleAuthCallback(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireAuth(w, deps)) return;
  // The code comes from the query instead of a JSON body; after that, the flow is the same logIn
  // as in the exchange.
  std::string code = r.QueryValue("code");
  if (code.empty()) {
    respondError(w, 400, "missing code");
    return;
  }
  // On failure logIn has already answered, so no redirect is sent.
  if (!logIn(w, r, deps, code)) return;
  w.header().Set("Location", "/");
  w.WriteHeader(302);
}

void handleAuthStatus(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!deps.Auth) {
    respondJSON(w, 200, Json{{"logged_in", false}});
    return;
  }
  // logged_in follows the cookie's browser token, while user_name and avatar_url are taken from
  // current->session whether or not it is valid.
  auto current = deps.Auth->CurrentBrowserSession(r.ctx, browserSessionToken(r));
  if (!current) {
    respondError(w, 500, current.error().message());
    return;
  }
  Json status{{"logged_in", current->valid},
              {"user_name", current->session.UserName},
              {"avatar_url", current->session.AvatarURL},
              {"device_id", deps.Auth->DeviceID()}};
  if (deps.Auth->DemoMode()) status["demo"] = true;
  respondJSON(w, 200, status);
}

void handleAuthLogout(net::ResponseWriter& w, net::Request& /*r*/, const Dependencies& deps) {
  // The clearing cookie is added first, so it is part of the answer even when saving fails and 500
  // is sent.
  clearBrowserSessionCookie(w);
  if (deps.Auth) {
    // Without a service there is nothing to empty, and 204 follows directly.
    if (auto st = deps.Auth->store().Save(auth::Session{}); !st) {
      respondError(w, 500, st.error().message());
      return;
    }
  }
  w.WriteHeader(204);
}

}  // namespace nimbrel::httpapi
