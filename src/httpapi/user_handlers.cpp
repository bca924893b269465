/*
 * Serves the account endpoints from deps.Pan: profile, membership and the raw user info. Without a
 * client, each answers 200 with a placeholder (a fixed user name, or an empty object) instead of
 * 503. A client failure gives 502 with its message. Profile and membership fill blank identity
 * fields from the current login session before writing.
 */
#include "httpapi/user_handlers.h"

#include "auth/service.h"
#include "httpapi/respond.h"

namespace nimbrel::httpapi {
namespace {

// The account shown when no cloud drive client is configured.
pan::UserProfile unconfiguredProfile() {
  pan::UserProfile profile;
  // Only the name is set; the ID and avatar stay empty.
  profile.UserName = "未配置百度网盘";
  return profile;
}

// Fills the profile's empty identity fields from the logged-in session; a
// failing session lookup changes nothing.
void fillIdentityFromSession(const net::Request& r, const Dependencies& deps,
                             pan::UserProfile& profile) {
  if (!deps.Auth) return;
  auto current = deps.Auth->CurrentSession(r.ctx);
  // A failed lookup and an invalid session are treated alike: the profile stays as the client
  // returned it.
  if (!current || !current->valid) return;
  const auth::Session& s = current->session;
  // Only empty fields are filled, so values from the drive win over the session's.
  if (profile.UserID.empty()) profile.UserID = s.UserID;
  if (profile.UserName.empty()) profile.UserName = s.UserName;
  if (profile.Avatar.empty()) profile.Avatar = s.AvatarURL;
}

// membershipResponse: the profile's identity and flags, without quota.
OrderedJson membershipResponse(const pan::UserProfile& p) {
  OrderedJson j = OrderedJson::object();
  // user_id is omitted when empty, while user_name and avatar are always written, even when empty.
  // vip and svip appear only when true.
  if (!p.UserID.empty()) j["user_id"] = p.UserID;
  j["user_name"] = p.UserName;
  j["avatar"] = p.Avatar;
  if (p.VIP) j["vip"] = true;
  if (p.SVIP) j["svip"] = true;
  return j;
}

}  // namespace

void handleProfile(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!deps.Pan) {
    // The placeholder is not merged with the session, unlike a fetched profile.
    respondJSON(w, 200, pan::ToJSON(unconfiguredProfile()));
    return;
  }
  auto profile = deps.Pan->GetProfile(r.ctx);
  if (!profile) {
    respondError(w, 502, profile.error().message());
    return;
  }
  fillIdentityFromSession(r, deps, *profile);
  respondJSON(w, 200, pan::ToJSON(*profile));
}

void handleMembership(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!deps.Pan) {
    respondJSON(w, 200, membershipResponse(unconfiguredProfile()));
    return;
  }
  auto profile = deps.Pan->GetMembership(r.ctx);
  if (!profile) {
    respondError(w, 502, profile.error().message());
    return;
  }
  fillIdentityFromSession(r, deps, *profile);
  respondJSON(w, 200, membershipResponse(*profile));
}

void handleUserUInfo(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!deps.Pan) {
    respondJSON(w, 200, Json::object());
    return;
  }
  auto info = deps.Pan->GetUserInfoRaw(r.ctx);
  if (!info) {
    respondError(w, 502, info.error().message());
    return;
  }
  // A null payload becomes {}; any other value is written as received.
  respondJSON(w, 200, info->is_null() ? Json::object() : *info);
}

}  // namespace nimbrel::httpapi
