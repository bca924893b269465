// Session: the one authorized cloud account and the browsers let in to it.
//
// Stored as "session.json" (see file_store.h). Browser tokens are secrets
// handed to browsers in the "nimbrel_session" cookie; a session admits at
// most kMaxBrowserTokens browsers, the oldest dropping out first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time_format.h"

namespace nimbrel::auth {

inline constexpr std::size_t kMaxBrowserTokens = 16;

struct Session {
  std::string AccessToken;  // empty: there is no session
  std::string RefreshToken;
  timefmt::SysTime Expiry{};  // when AccessToken stops working; SysTime{} is the zero time
  std::string UserID;
  std::string UserName;
  std::string AvatarURL;
  // The single browser token of earlier releases: still accepted, never
  // written again once a new browser token is issued.
  std::string BrowserToken;
  std::vector<std::string> BrowserTokens;  // oldest first

  // A non-empty access token that has not expired yet (no safety margin).
  bool Valid() const;
  bool Valid(timefmt::SysTime now) const;

  bool operator==(const Session&) const = default;
};

// "session.json" form, keys in field order: "access_token", "refresh_token",
// "expiry" (RFC 3339 with fraction, local offset), "user_id", "user_name",
// "avatar_url", then "browser_session_token" and "browser_session_tokens",
// each left out when empty.
OrderedJson ToJSON(const Session& session);

// Reads the form above. Missing keys and nulls leave fields empty; unknown
// keys are ignored; a key of the wrong type or an unreadable "expiry" fails
// with a message naming the key.
Result<Session> SessionFromJSON(const Json& json);

// Whether `token` is one of the session's browser tokens: the trimmed
// legacy BrowserToken first, then each trimmed, non-empty entry of
// BrowserTokens. Compared in constant time; an empty token never matches.
bool HoldsBrowserToken(const Session& session, std::string_view token);

// 64 lowercase hex characters from 32 bytes of the system's secure random
// source, or the random source's error.
Result<std::string> newBrowserToken();

// `tokens` trimmed, without empty entries and without `token`, then `token`
// appended; only the last kMaxBrowserTokens are kept. A blank `token`
// leaves the list as it is.
std::vector<std::string> appendBrowserToken(const std::vector<std::string>& tokens,
                                            std::string_view token);

}  // namespace nimbrel::auth
