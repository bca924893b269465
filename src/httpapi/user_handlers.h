// The account endpoints, behind the browser-session gate, any method: the
// profile with quota, the membership flags and the cloud's raw basic
// information. Cloud failures answer 502 with the client's message; without
// a cloud drive client each answers a placeholder.
#pragma once

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// 200 {"user_id"?, "user_name", "avatar", "vip"?, "svip"?, "total", "used"};
// empty identity fields are filled from the logged-in session.
void handleProfile(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// 200 {"user_id"?, "user_name", "avatar", "vip"?, "svip"?}, filled as the
// profile; no quota.
void handleMembership(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// 200 with the cloud's basic-information object as received ({} without a
// client).
void handleUserUInfo(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

}  // namespace nimbrel::httpapi
