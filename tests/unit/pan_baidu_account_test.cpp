/*
 * Tests the account calls of BaiduClient, built with a token function that always returns
 * "121.a+b" and the FakeCloud hosts. GetProfile merges the uinfo answer with the quota answer,
 * GetMembership reads uinfo only, and GetUserInfoRaw returns the uinfo JSON as it came.
 * SetUserInfo changes what uinfo answers, so one client can be checked against many field shapes
 * and failures.
 */
#include <gtest/gtest.h>

#include "pan/baidu_client.h"
#include "support/fake_cloud.h"

namespace nimbrel::pan {
namespace {

using testing::CloudHost;
using testing::FakeCloud;

class BaiduAccountTest : public ::testing::Test {
 protected:
  FakeCloud cloud_;
  // No device function is given; the account calls never need one.
  std::shared_ptr<BaiduClient> client_ = NewBaiduClient(
      [](const Context&) -> Result<std::string> { return std::string("121.a+b"); }, nullptr,
      cloud_.Hosts());
  Context ctx_ = Context::Background();
};

TEST_F(BaiduAccountTest, ProfileCombinesUserInfoAndQuota) {
  auto profile = client_->GetProfile(ctx_);
  ASSERT_TRUE(profile) << profile.error().message();
  EXPECT_EQ(profile->UserID, "4005009946");
  EXPECT_EQ(profile->UserName, "网盘用户");
  EXPECT_TRUE(profile->VIP);
  EXPECT_TRUE(profile->SVIP);
  EXPECT_EQ(profile->Total, 2205465706496);
  EXPECT_EQ(profile->Used, 686653888910);

  auto uinfo = cloud_.Requests("/rest/2.0/xpan/nas", "uinfo").at(0);
  // The "+" in the token is escaped to %2B, and access_token comes last here instead of in sorted
  // order.
  EXPECT_EQ(uinfo.raw_query, "method=uinfo&openapi=xpansdk&access_token=121.a%2Bb");
  EXPECT_EQ(uinfo.headers.Get("Accept"), "application/json; charset=UTF-8");
  EXPECT_EQ(cloud_.Requests("/api/quota").at(0).raw_query,
            "openapi=xpansdk&checkexpire=1&checkfree=1&access_token=121.a%2Bb");

  auto membership = client_->GetMembership(ctx_);
  ASSERT_TRUE(membership);
  EXPECT_EQ(membership->Total, 0);
  // Membership leaves Total at zero and the quota count still at one, so it makes no quota
  // request.
  EXPECT_EQ(cloud_.Requests("/api/quota").size(), 1u);

  auto raw = client_->GetUserInfoRaw(ctx_);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["baidu_name"], "user***");
  EXPECT_EQ((*raw)["request_id"], "674030589892837201");
}

// Shows how loosely flag and name fields are read: vip_type 2 sets both flags; vip_type as the
// string "1" or as 1.9 sets VIP only; is_svip "Yes " counts as true but "on" does not; a missing
// uk gives user id "0"; a blank netdisk_name falls back to the trimmed baidu_name.
TEST_F(BaiduAccountTest, LenientFieldReading) {
  struct Case {
    Json fields;
    std::string user_id, name;
    bool vip, svip;
  };
  std::vector<Case> cases = {
      {{{"vip_type", 2}}, "0", "", true, true},
      {{{"vip_type", "1"}, {"uk", "42"}}, "42", "", true, false},
      {{{"vip_type", 1.9}, {"uk", 42}}, "42", "", true, false},
      {{{"is_svip", "Yes "}}, "0", "", false, true},
      {{{"is_svip", "on"}, {"svip", 0}}, "0", "", false, false},
      {{{"is_vip", true}, {"netdisk_name", "  "}, {"baidu_name", " bob "}}, "0", "bob", true, false},
  };
  for (const auto& c : cases) {
    Json info = c.fields;
    // errno 0 is added to each case so every one is a successful answer.
    info["errno"] = 0;
    cloud_.SetUserInfo(info);
    auto p = client_->GetMembership(ctx_);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->UserID, c.user_id) << c.fields.dump();
    EXPECT_EQ(p->UserName, c.name) << c.fields.dump();
    EXPECT_EQ(p->VIP, c.vip) << c.fields.dump();
    EXPECT_EQ(p->SVIP, c.svip) << c.fields.dump();
  }
}

TEST_F(BaiduAccountTest, Failures) {
  cloud_.SetUserInfo({{"errno", -6}, {"errmsg", "Invalid Bduss"}});
  // A nonzero errno fails with errmsg when present, otherwise with "errno=" and the number.
  EXPECT_EQ(client_->GetProfile(ctx_).error().message(), "Invalid Bduss");
  cloud_.SetUserInfo({{"errno", 42905}});
  EXPECT_EQ(client_->GetProfile(ctx_).error().message(), "errno=42905");
  cloud_.SetUserInfo({{"errno", 0}, {"netdisk_name", 7}});
  // A number where a string is expected fails the decode instead of being coerced.
  EXPECT_EQ(client_->GetProfile(ctx_).error().message(),
            "json: cannot unmarshal number into Go struct field rawUserInfo.netdisk_name of type string");

  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "uinfo",
                     {.status = 401, .body = "{\"error\":\"expired\"}\n"});
  // The HTTP error message is the body with its trailing newline removed.
  EXPECT_EQ(client_->GetUserInfoRaw(ctx_).error().message(), "baidu api failed: {\"error\":\"expired\"}");

  // A refused quota leaves it at zero without failing.
  cloud_.SetUserInfo({{"errno", 0}, {"uk", 1}});
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/api/quota", "", {.status = 500, .body = "x"});
  auto p = client_->GetProfile(ctx_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Total, 0);
  EXPECT_EQ(p->Used, 0);
}

}  // namespace
}  // namespace nimbrel::pan
