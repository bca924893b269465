/*
 * Converts a Session to and from its JSON form and manages its browser tokens. SessionFromJSON
 * reads the string fields, the RFC 3339 expiry and the token list. ToJSON writes them back, adding
 * the browser fields only when set. newBrowserToken, appendBrowserToken and HoldsBrowserToken
 * create, store and check the random tokens that let a browser in.
 */
#include "auth/session.h"

#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/strings.h"

namespace nimbrel::auth {
namespace {

// Copies the string at `key` into `out`; absent keys and nulls leave it.
Status ReadString(const Json& json, const char* key, std::string* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(fmt::format("session: \"{}\" is not a string", key));
  *out = it->get<std::string>();
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are compared first. CRYPTO_memcmp then takes the same time wherever the bytes
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool Session::Valid() const { return Valid(std::chrono::system_clock::now()); }

// Both conditions must hold. A session whose Expiry equals `now` is already not valid.
bool Session::Valid(timefmt::SysTime now) const { return !AccessToken.empty() && now < Expiry; }

OrderedJson ToJSON(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = s.AccessToken;
  j["refresh_token"] = s.RefreshToken;
  j["expiry"] = timefmt::RFC3339Nano(s.Expiry);
  j["user_id"] = s.UserID;
  j["user_name"] = s.UserName;
  j["avatar_url"] = s.AvatarURL;
  // Empty browser fields are left out; SessionFromJSON reads their absence back as empty.
  if (!s.BrowserToken.empty()) j["browser_session_token"] = s.BrowserToken;
  if (!s.BrowserTokens.empty()) j["browser_session_tokens"] = s.BrowserTokens;
  return j;
}

Result<Session> SessionFromJSON(const Json& json) {
  if (!json.is_object()) return Fail("session: not a JSON object");
  Session s;
  std::string expiry;
  for (auto [key, field] : {std::pair{"access_token", &s.AccessToken},
                            {"refresh_token", &s.RefreshToken},
                            {"expiry", &expiry},
                            {"user_id", &s.UserID},
                            {"user_name", &s.UserName},
                            {"avatar_url", &s.AvatarURL},
                            {"browser_session_token", &s.BrowserToken}}) {
    if (auto st = ReadString(json, key, field); !st) return Fail(st.error());
  }
  // An absent or empty expiry leaves s.Expiry at its default. Any other text must parse, or the
  // whole file is rejected.
  if (!expiry.empty() && !timefmt::ParseRFC3339(expiry, &s.Expiry)) {
    return Fail(fmt::format("session: \"expiry\" is not an RFC 3339 time: {}", expiry));
  }
  if (auto it = json.find("browser_session_tokens"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("session: \"browser_session_tokens\" is not a list");
    // A single non-string element rejects the whole file rather than being skipped.
    for (const Json& token : *it) {
      if (!token.is_string()) {
        return Fail("session: \"browser_session_tokens\" holds a value that is not a string");
      }
      s.BrowserTokens.push_back(token.get<std::string>());
    }
  }
  return s;
}

bool HoldsBrowserToken(const Session& session, std::string_view token) {
  // An empty token never matches, not even blank entries. Stored entries are trimmed, and blank
  // ones are skipped.
  if (token.empty()) return false;
  std::string_view legacy = strings::TrimSpace(session.BrowserToken);
  if (!legacy.empty() && ConstantTimeEqual(token, legacy)) return true;
  for (const std::string& entry : session.BrowserTokens) {
    std::string_view held = strings::TrimSpace(entry);
    if (!held.empty() && ConstantTimeEqual(token, held)) return true;
  }
  return false;
}

Result<std::string> newBrowserToken() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success; otherwise the reason comes from OpenSSL's error queue.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(fmt::format("read secure random bytes: {}", reason));
  }
  std::string token;
  token.reserve(2 * sizeof bytes);
  // 32 bytes give 64 lowercase hex characters; the raw bytes are then wiped from the stack.
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

std::vector<std::string> appendBrowserToken(const std::vector<std::string>& tokens,
                                            std::string_view token) {
  // Only copies equal to the new token are removed, and it goes last. For [" a ","b"] plus "b",
  // the result is ["a","b"]. Beyond kMaxBrowserTokens, the oldest tokens at the front are dropped.
  std::string_view fresh = strings::TrimSpace(token);
  if (fresh.empty()) return tokens;
  std::vector<std::string> out;
  out.reserve(tokens.size() + 1);
  for (const std::string& entry : tokens) {
    std::string_view held = strings::TrimSpace(entry);
    if (!held.empty() && held != fresh) out.emplace_back(held);
  }
  out.emplace_back(fresh);
  if (out.size() > kMaxBrowserTokens) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxBrowserTokens));
  }
  return out;
}

}  // namespace nimbrel::auth
