// Account operations of BaiduClient: user information and quota.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/query.h"
#include "base/strings.h"
#include "pan/baidu_client.h"
#include "pan/baidu_internal.h"

namespace nimbrel::pan {
namespace {

// Gives a null Json for an absent key, so the lenient parsers below treat "missing" and "null"
// alike.
Json Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

// A JSON number (truncated toward zero), or a base-10 integer in a string
// (optional sign, digits only); 0 for anything else.
std::int64_t parseAnyInt64(const Json& v) {
  // The unsigned branch must come first: the JSON library also reports unsigned numbers as
  // integers, so 18446744073709551615 would otherwise not clamp to kMax.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Floats at or beyond 2^63 in magnitude clamp to the limits, e.g. 1e19 gives kMax; inside the
    // range 3.9 gives 3 and -3.9 gives -3.
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (!v.is_string()) return 0;
  std::string_view s = v.get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Strings are not clamped: "+42" gives 42, but " 42", "-", "4.2" and "9223372036854775808" all
  // give 0, because from_chars skips no blanks and the magnitude must fit.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) {
    // The negative limit is one beyond kMax, so "-9223372036854775808" still gives kMin.
    return magnitude > static_cast<std::uint64_t>(kMax) + 1 ? 0 : static_cast<std::int64_t>(0 - magnitude);
  }
  return magnitude > static_cast<std::uint64_t>(kMax) ? 0 : static_cast<std::int64_t>(magnitude);
}

// A boolean, a non-zero number, or "1", "true", "yes" in any letter case
// with white space around; false for anything else.
bool parseAnyBool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Any non-zero number counts, 0.5 included; a string such as "2" gives false.
  if (v.is_number()) return v.get<double>() != 0;
  if (!v.is_string()) return false;
  std::string s(strings::TrimSpace(v.get_ref<const std::string&>()));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes";
}

Result<baidu::RawUserInfo> readRawUserInfo(const Json& answer) {
  baidu::RawUserInfo info;
  const char* kRecord = "rawUserInfo";
  // All five reads run while the list is built, and the loop then reports the first failure in
  // list order, so a bad "errno" is named before a bad "errmsg".
  for (auto st : {baidu::ReadInt(answer, kRecord, "errno", info.Errno),
                  baidu::ReadString(answer, kRecord, "errmsg", info.Errmsg),
                  baidu::ReadString(answer, kRecord, "avatar_url", info.AvatarURL),
                  baidu::ReadString(answer, kRecord, "baidu_name", info.BaiduName),
                  baidu::ReadString(answer, kRecord, "netdisk_name", info.NetdiskName)}) {
    if (!st) return Fail(st.error());
  }
  // These five stay raw and are decoded later by the lenient parsers, so a "uk" sent as a string
  // or as a number both work.
  info.Uk = Field(answer, "uk");
  info.VipType = Field(answer, "vip_type");
  info.IsVip = Field(answer, "is_vip");
  info.IsSvip = Field(answer, "is_svip");
  info.Svip = Field(answer, "svip");
  return info;
}

UserProfile buildUserProfile(const baidu::RawUserInfo& info) {
  UserProfile p;
  // An absent or unparsable "uk" yields "0".
  p.UserID = std::to_string(parseAnyInt64(info.Uk));
  p.UserName = std::string(strings::TrimSpace(info.NetdiskName));
  // The netdisk name wins; the Baidu name is used only when the netdisk name is blank after
  // trimming.
  if (p.UserName.empty()) p.UserName = std::string(strings::TrimSpace(info.BaiduName));
  p.Avatar = info.AvatarURL;
  std::int64_t vip_type = parseAnyInt64(info.VipType);
  // Example: vip_type 2 with is_vip false still gives both VIP and SVIP, since 2 > 0 and 2 > 1.
  p.VIP = parseAnyBool(info.IsVip) || vip_type > 0;
  p.SVIP = parseAnyBool(info.IsSvip) || parseAnyBool(info.Svip) || vip_type > 1;
  return p;
}

}  // namespace

Result<std::pair<Json, baidu::RawUserInfo>> BaiduClient::getUserInfo(const Context& ctx) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  auto answer = getJSON(ctx, hosts_.api_url + "/rest/2.0/xpan/nas?method=uinfo&openapi=xpansdk&access_token=" +
                                 query::Escape(*token));
  if (!answer) return Fail(answer.error());
  // The field readers need an object, so any other kind fails here first.
  if (!answer->is_object()) {
    return Fail(baidu::NotAnObject(*answer, "map[string]interface {}"));
  }
  auto info = readRawUserInfo(*answer);
  if (!info) return Fail(info.error());
  // Unlike ErrnoStatus, a message fails here as the bare errmsg, without "(errno: N)"; only an
  // empty message falls back to "errno=N".
  if (info->Errno != 0) {
    if (!info->Errmsg.empty()) return Fail(info->Errmsg);
    return Fail(fmt::format("errno={}", info->Errno));
  }
  // Keeps the whole decoded answer next to the typed reading, so GetUserInfoRaw can return it as
  // received.
  return std::pair{std::move(*answer), std::move(*info)};
}

Result<Json> BaiduClient::GetUserInfoRaw(const Context& ctx) {
  auto info = getUserInfo(ctx);
  if (!info) return Fail(info.error());
  return std::move(info->first);
}

Result<UserProfile> BaiduClient::GetProfile(const Context& ctx) {
  auto info = getUserInfo(ctx);
  if (!info) return Fail(info.error());
  // A failing second token lookup fails the whole call, even though the user information has
  // already arrived.
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  UserProfile profile = buildUserProfile(info->second);
  // The quota is best effort: any failure leaves it at 0 and 0.
  auto quota = getJSON(ctx, hosts_.api_url + "/api/quota?openapi=xpansdk&checkexpire=1&checkfree=1&access_token=" +
                                query::Escape(*token));
  if (quota && quota->is_object()) {
    std::int64_t errno_value = 0, total = 0, used = 0;
    // The && chain stops at the first field of the wrong kind; that, a non-zero errno or a failed
    // request leaves the quota fields as buildUserProfile set them.
    bool decoded = baidu::ReadInt(*quota, "quotaResponse", "errno", errno_value) &&
                   baidu::ReadInt(*quota, "quotaResponse", "total", total) &&
                   baidu::ReadInt(*quota, "quotaResponse", "used", used);
    if (decoded && errno_value == 0) {
      profile.Total = total;
      profile.Used = used;
    }
  }
  return profile;
}

// The same profile as GetProfile, without the quota request.
Result<UserProfile> BaiduClient::GetMembership(const Context& ctx) {
  auto info = getUserInfo(ctx);
  if (!info) return Fail(info.error());
  return buildUserProfile(info->second);
}

}  // namespace nimbrel::pan
