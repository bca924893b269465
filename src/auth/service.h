// The authorization service: the OAuth session of the one authorized cloud
// account, the browser tokens that let browsers use the API, and the
// registration and binding of this NAS as a device of the account.
//
//   auto auth = auth::NewService(app.OAuth, path::Join(app.DataDir, "session.json"));
//   auto current = auth->CurrentSession(ctx);   // refreshes an expired token
//   if (!current) ...;                           // session.json unreadable
//   if (current->valid) use(current->session.AccessToken);
//
// Safe for concurrent use. Every read-change-write of "session.json" is
// serialised (see FileStore), and concurrent callers that find the same
// expired token share one refresh request.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/file_store.h"
#include "auth/session.h"
#include "auth/single_flight.h"
#include "base/context.h"
#include "base/error.h"
#include "base/query.h"
#include "config/config.h"
#include "global/global.h"
#include "net/http_client.h"

namespace nimbrel::auth {

// A session and whether it lets its holder in.
struct SessionState {
  Session session;  // empty when not valid
  bool valid = false;
};

// A browser token just issued, and when the session behind it expires.
struct BrowserSession {
  std::string token;
  timefmt::SysTime expiry{};
};

class Service {
 public:
  // `cfg` is the service's own copy of the OAuth settings; `client` carries
  // every OAuth and device request (startup gives it a 15 s limit) to the
  // OAuth host and the cloud API host of `hosts`; device requests carry the
  // cloud site's host name as User-Agent.
  Service(config::OAuthConfig cfg, std::string session_path,
          std::shared_ptr<net::HttpClient> client, global::CloudHosts hosts);

  // The session file store; the log-out endpoint and mode write through it.
  const FileStore& store() const { return store_; }
  // The cloud hosts this service talks to.
  const global::CloudHosts& hosts() const { return hosts_; }

  // --- OAuth -------------------------------------------------------------

  // "oauth client_id is required" or "oauth client_secret is required" when
  // that setting is blank; nothing when both are set.
  Status LoginConfigError() const;

  // Without a client id or secret no login is possible: the service runs
  // over the demo drive and the browser-session gate stays open.
  bool DemoMode() const { return !LoginConfigError().has_value(); }

  // The OAuth host's authorize address for `state`: client_id, display=page,
  // redirect_uri=oob, response_type=code, scope=basic,netdisk, state.
  std::string LoginURL(std::string_view state) const;

  // Exchanges an authorization code for a session with the access and
  // refresh tokens and their expiry (other fields empty); stores nothing.
  // Errors: "oauth config is incomplete", transport and decoding errors,
  // "oauth exchange failed: <error_description>".
  Result<Session> ExchangeCodeWithoutSaving(const Context& ctx, const std::string& code);

  // Obtains new tokens with `refresh_token` and stores them, keeping the
  // stored account and browser tokens. Errors: transport and decoding
  // errors, "oauth refresh failed: <error_description>", write errors; a
  // failure leaves "session.json" as it was.
  Result<Session> Refresh(const Context& ctx, const std::string& refresh_token);

  // The stored session, refreshed first when it has expired. Not valid when
  // there is none or the refresh fails (the file then stays as it was and
  // the next call tries again). Errors: only an unreadable or undecodable
  // "session.json".
  Result<SessionState> CurrentSession(const Context& ctx);

  // Like CurrentSession, but valid only when the trimmed `browser_token`
  // belongs to the session. A blank token is not valid and reads nothing.
  Result<SessionState> CurrentBrowserSession(const Context& ctx, std::string_view browser_token);

  // Issues a new browser token for the valid session, stores it (dropping
  // the oldest beyond 16, and the single token of earlier releases) and
  // returns it with the session's expiry. Errors: CurrentSession's error,
  // "not logged in", the random source's and the write error.
  Result<BrowserSession> IssueBrowserSession(const Context& ctx);

  // --- NAS device --------------------------------------------------------

  // The current device id, white space trimmed (the cloud drive client's
  // device-id source).
  std::string DeviceID() const;

  // The device id to use for the account `user_id`: the stored id when no
  // device address is configured, else a new registration (the id and the
  // address used are kept in memory). Errors: "oauth.device_type is
  // required", "device register failed: <reason>", transport and decoding
  // errors.
  Result<std::string> EnsureRegisteredDevice(const Context& ctx, const std::string& user_id);

  // Binds the device to the account of `access_token`; `device_name` is sent
  // when not blank. Errors: "device bind failed: <reason>", transport and
  // decoding errors.
  Status BindDevice(const Context& ctx, const std::string& access_token,
                    const std::string& device_id, const std::string& device_name);

 private:
  struct DeviceSettings {
    std::string type, id, addr;
  };
  DeviceSettings Device() const;
  void SetDevice(const std::string& id, const std::string& addr);
  // GET of the device endpoint with `values` as its query.
  Result<net::ClientResponse> DeviceRequest(const Context& ctx, const query::Values& values);
  Result<Session> RefreshOnce(const Context& ctx, const std::string& refresh_token);

  config::OAuthConfig cfg_;  // DeviceID and DeviceAddr guarded by device_mu_
  mutable std::mutex device_mu_;
  FileStore store_;
  std::shared_ptr<net::HttpClient> client_;
  global::CloudHosts hosts_;
  SingleFlight<Session> refreshes_;
};

// A service over `session_path` with its own HTTP client (15 seconds per
// request), talking to `hosts`.
std::shared_ptr<Service> NewService(config::OAuthConfig cfg, std::string session_path,
                                    const global::CloudHosts& hosts = global::Hosts());

// Module functions of device registration.
// True for a trimmed value of at least 10 ASCII digits and nothing else:
// earlier releases could hold the device type where the device id is now.
bool looksLikeLegacyDeviceType(std::string_view value);
// 32 lowercase hex characters: MD5 of "<host name>|<user id>", both
// trimmed; the host name is "unknown-host" when it cannot be read.
std::string makeDeviceAddr(std::string_view user_id);

}  // namespace nimbrel::auth
