/*
 * Tests how Session is written to and read from JSON, when it counts as valid, and how its
 * browser-token list is kept. ToJSON writes keys in a fixed order, and SessionFromJSON must read
 * that output back unchanged. appendBrowserToken and HoldsBrowserToken work on trimmed tokens.
 * newBrowserToken must give distinct 64-character lowercase hex strings.
 */
#include "auth/session.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrel::auth {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;

// Builds "t1" … "tn"; with n = 16 it fills the list so that the next append has to evict an entry.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> tokens;
  for (int i = 1; i <= n; ++i) tokens.push_back("t" + std::to_string(i));
  return tokens;
}

// A default Session writes its expiry as the year-1 zero time rather than the epoch. It writes
// only six keys, so the browser token keys are left out when unset.
TEST(AuthSession, EmptySessionWritesZeroTimeAndSixEmptyStrings) {
  EXPECT_EQ(ToJSON(Session{}).dump(),
            R"({"access_token":"","refresh_token":"","expiry":"0001-01-01T00:00:00Z",)"
            R"("user_id":"","user_name":"","avatar_url":""})");
}

TEST(AuthSession, JSONRoundTripKeepsEveryField) {
  Session s;
  s.AccessToken = "121.a";
  s.RefreshToken = "122.r";
  // A sub-second part (…123456700 ns) checks that the fraction survives the trip through text.
  s.Expiry = system_clock::time_point(std::chrono::nanoseconds(1'712'000'000'123'456'700));
  s.UserID = "4005009946";
  s.UserName = "网盘用户";
  s.AvatarURL = "https://example.test/a.jpg";
  s.BrowserToken = "legacy";
  s.BrowserTokens = {"b1", "b2"};

  OrderedJson json = ToJSON(s);
  std::vector<std::string> keys;
  // The keys are collected in iteration order, so this pins the exact field order that ToJSON
  // produces.
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("access_token", "refresh_token", "expiry", "user_id", "user_name",
                                "avatar_url", "browser_session_token", "browser_session_tokens"));
  // Decoding goes through dump/parse so the check uses the same text a stored file would hold.
  auto back = SessionFromJSON(Json::parse(json.dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(AuthSession, DecodingIsTolerantButRejectsWrongTypes) {
  // Unknown keys are ignored and a null value counts as absent. A missing expiry leaves the
  // default time_point.
  auto missing = SessionFromJSON(Json::parse(R"({"access_token":"a","other":1,"user_name":null})"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->AccessToken, "a");
  EXPECT_EQ(missing->Expiry, system_clock::time_point{});

  // Each case must fail: a wrong scalar type, an unparsable time, a list that is not an array, a
  // non-string element, and a top level that is not an object.
  for (const char* bad : {R"({"access_token":5})", R"({"expiry":"yesterday"})",
                          R"({"browser_session_tokens":"x"})", R"({"browser_session_tokens":[1]})",
                          R"([])"}) {
    EXPECT_FALSE(SessionFromJSON(Json::parse(bad))) << bad;
  }
}

TEST(AuthSession, ValidNeedsTokenAndFutureExpiry) {
  auto now = system_clock::now();
  Session s;
  s.AccessToken = "a";
  // Expiry is one second ahead, so Valid(now) is true and Valid(now + 1s) lands exactly on expiry.
  s.Expiry = now + std::chrono::seconds(1);
  EXPECT_TRUE(s.Valid(now));
  EXPECT_FALSE(s.Valid(now + std::chrono::seconds(1)));  // no safety margin, but not at expiry
  s.AccessToken.clear();
  // An empty access token makes the session invalid even though the expiry is still in the future.
  EXPECT_FALSE(s.Valid(now));
}

TEST(AuthSession, AppendBrowserToken) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string fresh;
    std::vector<std::string> want;
  } cases[] = {
      {"appends", {"a"}, "b", {"a", "b"}},
      {"blank leaves list", {" a ", ""}, "  ", {" a ", ""}},
      {"trims and drops blanks", {" a ", "", "b"}, " c ", {"a", "b", "c"}},
      {"existing moves to the end", {"a", "b", "c"}, "a", {"b", "c", "a"}},
      {"seventeenth evicts oldest", Numbered(16), "new",
       [] {
         // The expected list is t2 … t16 plus "new". The oldest entry goes and the length stays at
         // 16.
         auto w = Numbered(16);
         w.erase(w.begin());
         w.push_back("new");
         return w;
       }()},
  };
  for (const Case& c : cases) {
    // A blank fresh token returns the list untouched, untrimmed entries included. Otherwise
    // entries are trimmed, blanks dropped, and a duplicate is moved to the end.
    EXPECT_EQ(appendBrowserToken(c.tokens, c.fresh), c.want) << c.name;
  }
}

TEST(AuthSession, HoldsBrowserToken) {
  Session s;
  s.BrowserToken = " legacy ";
  s.BrowserTokens = {"", " b1 ", "b2"};
  // The legacy single token and the list entries are both searched after trimming, and a match
  // must be exact, not a prefix or a substring.
  EXPECT_TRUE(HoldsBrowserToken(s, "legacy"));
  EXPECT_TRUE(HoldsBrowserToken(s, "b1"));
  EXPECT_TRUE(HoldsBrowserToken(s, "b2"));
  EXPECT_FALSE(HoldsBrowserToken(s, ""));  // never, although the list holds ""
  EXPECT_FALSE(HoldsBrowserToken(s, "b"));
  EXPECT_FALSE(HoldsBrowserToken(s, "b22"));
}

TEST(AuthSession, NewBrowserTokensAre64HexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = newBrowserToken();
    ASSERT_TRUE(token);
    EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}"));
    seen.insert(*token);
  }
  // The set size shows that all 50 tokens differ.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace nimbrel::auth
