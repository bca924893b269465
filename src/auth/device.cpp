// NAS device registration and binding: the device endpoint of the cloud
// API host.
#include <unistd.h>

#include <climits>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "auth/answer_fields.h"
#include "auth/service.h"
#include "base/log.h"
#include "base/query.h"
#include "base/strings.h"

namespace nimbrel::auth {
namespace {

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
// stays a null even if the name is cut short. A failed call, or a name of only white space, gives
// "unknown-host".
std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown-host";
  std::string host = Trimmed(name);
  return host.empty() ? "unknown-host" : host;
}

// The cloud's reason: "errmsg" trimmed, or "errno=<n>" when it is empty.
std::string Reason(const std::string& errmsg, std::int64_t errno_value) {
  std::string reason = Trimmed(errmsg);
  return reason.empty() ? fmt::format("errno={}", errno_value) : reason;
}

}  // namespace

// The value is trimmed first, so " 1234567890 " counts. Nine digits or fewer, or any sign, letter
// or inner space, gives false.
bool looksLikeLegacyDeviceType(std::string_view value) {
  value = strings::TrimSpace(value);
  if (value.size() < 10) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Hashing with MD5 through EVP_Digest sets `size` to 16, so the loop writes 32 hex characters. The
// same host name and user id give the same address each time.
std::string makeDeviceAddr(std::string_view user_id) {
  const std::string text = HostName() + "|" + Trimmed(user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Reads through Device, so the id is taken under device_mu_ and trimmed.
std::string Service::DeviceID() const { return Device().id; }

// Copies all three settings under one lock, so a concurrent SetDevice is never seen half applied.
// Callers get trimmed copies and never the stored strings.
Service::DeviceSettings Service::Device() const {
  std::lock_guard lock(device_mu_);
  return {Trimmed(cfg_.DeviceType), Trimmed(cfg_.DeviceID), Trimmed(cfg_.DeviceAddr)};
}

// Changes only the in-memory configuration; the device type is left as it is.
void Service::SetDevice(const std::string& id, const std::string& addr) {
  std::lock_guard lock(device_mu_);
  cfg_.DeviceID = id;
  cfg_.DeviceAddr = addr;
}

// Returns any HTTP status as a response; each caller checks the status and decodes the body
// itself.
Result<net::ClientResponse> Service::DeviceRequest(const Context& ctx,
                                                   const query::Values& values) {
  net::ClientRequest req;
  req.url = hosts_.api_url + "/rest/2.0/xpan/device?" + query::Encode(values);
  req.headers.Set("User-Agent", hosts_.SiteHost());
  return client_->Do(ctx, req);
}

Result<std::string> Service::EnsureRegisteredDevice(const Context& ctx,
                                                    const std::string& user_id) {
  DeviceSettings device = Device();
  // This works on a copy, so cfg_ keeps its fields. With type "" and id "1234567890", the copy
  // becomes type "1234567890" and id "", and the code below goes on to register.
  if (device.type.empty() && looksLikeLegacyDeviceType(device.id)) {
    device.type = std::move(device.id);
    device.id.clear();
  }
  // A held id is reused without asking the cloud only when no address is configured. With an
  // address, the device registers again even if an id is held.
  if (!device.id.empty() && device.addr.empty()) return device.id;
  if (device.type.empty()) return Fail("oauth.device_type is required");
  if (device.addr.empty()) device.addr = makeDeviceAddr(user_id);

  auto resp = DeviceRequest(ctx, {{"device_addr", device.addr},
                                  {"device_type", device.type},
                                  {"method", "register"}});
  if (!resp) return Fail(resp.error());
  // Statuses 300 and above fail with the trimmed body. Below that, the JSON answer decides.
  if (resp->status > 299) return Fail("device register failed: " + Trimmed(resp->body));

  std::string device_id, errmsg;
  std::int64_t errno_value = 0;
  if (auto st = answer::Decode(resp->body, {{"device_id", &device_id}, {"errmsg", &errmsg}},
                               {{"errno", &errno_value}});
      !st) {
    return Fail(st.error().Wrap("decode device register answer"));
  }
  // A nonzero errno fails even when the answer also carries a device_id.
  if (errno_value != 0) return Fail("device register failed: " + Reason(errmsg, errno_value));
  std::string id = Trimmed(device_id);
  if (id.empty()) return Fail("device register failed: empty device_id");
  SetDevice(id, device.addr);
  return id;
}

Status Service::BindDevice(const Context& ctx, const std::string& access_token,
                           const std::string& device_id, const std::string& device_name) {
  // All three inputs are trimmed before the checks, so a token of only spaces fails here without
  // any request.
  const std::string token = Trimmed(access_token);
  const std::string id = Trimmed(device_id);
  const std::string name = Trimmed(device_name);
  if (token.empty()) return Fail("device bind failed: missing access_token");
  if (id.empty()) return Fail("device bind failed: missing device_id");

  query::Values values{{"access_token", token}, {"device_id", id}, {"method", "bind"}};
  if (!name.empty()) values.emplace_back("device_name", name);
  auto resp = DeviceRequest(ctx, values);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) {
    // The body is shown to the user; an echoed address must not carry the token.
    return Fail("device bind failed: " + log::RedactSecrets(Trimmed(resp->body)));
  }

  std::string errmsg, last_user;
  std::int64_t errno_value = 0;
  if (auto st = answer::Decode(resp->body, {{"errmsg", &errmsg}, {"last_user", &last_user}},
                               {{"errno", &errno_value}});
      !st) {
    return Fail(st.error().Wrap("decode device bind answer"));
  }
  // An absent errno decodes as 0, so an answer without one counts as a successful bind.
  if (errno_value == 0) return {};
  std::string reason = Reason(errmsg, errno_value);
  // The previous owner named by the cloud is added to the reason shown to the user.
  if (std::string previous = Trimmed(last_user); !previous.empty()) {
    reason += "，last_user=" + previous;
  }
  return Fail("device bind failed: " + reason);
}

}  // namespace nimbrel::auth
