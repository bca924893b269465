// The log-in endpoints: OAuth address, code exchange (with the one-account
// rule and device binding), callback, status and log-out. None is behind
// the browser-session gate; each answers 503 "auth is not configured"
// without an authorization service, except status (logged out) and log-out
// (clears the cookie).
#pragma once

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Any method: 200 {"app_name", "mode": "oob", "url"}; 503 with the OAuth
// setting error when the client id or secret is missing.
void handleAuthLogin(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"code"}: exchanges the code, stores the session, binds the device
// and sets the browser-session cookie; 200 {"avatar_url", "ok", "user_name"}.
// 400 "invalid request body" / "missing code", 409 for another account
// while one is logged in, 502 for failures of the cloud or the store, 500
// when the browser token cannot be issued.
void handleAuthExchange(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// Any method, query "code": as the exchange, then 302 to "/" without body.
void handleAuthCallback(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// Any method: 200 {"avatar_url", "device_id", "logged_in", "user_name"},
// plus "demo": true without OAuth client settings; 500 when
// "session.json" cannot be read.
void handleAuthStatus(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// Any method: clears the cookie and empties "session.json", which ends
// every browser's access; 204. 500 when the file cannot be written.
void handleAuthLogout(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

}  // namespace nimbrel::httpapi
