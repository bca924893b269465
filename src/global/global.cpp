/*
 * Resolves the build-time strings and the cloud host URLs, letting a non-empty environment
 * variable replace each built-in value. Setting does the lookup, and BaseURL adds trailing-slash
 * stripping for URLs. Hosts caches one HostsFromEnvironment result in a function-local static, so
 * later environment changes are seen only by calling HostsFromEnvironment directly.
 */
#include "global/global.h"

#include <cstdlib>
#include <string_view>

#include "global/build_settings.h"

namespace nimbrel::global {
namespace {

std::string Setting(const char* env_name, std::string_view built_in) {
  const char* v = std::getenv(env_name);
  // An empty variable counts as unset, so exporting NIMBREL_X= keeps the built-in value.
  if (v != nullptr && *v != '\0') return v;
  return std::string(built_in);
}

std::string BaseURL(const char* env_name, std::string_view fallback) {
  std::string url = Setting(env_name, fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string VERSION() { return Setting("NIMBREL_VERSION", built_in::kVersion); }
std::string APP_ID() { return Setting("NIMBREL_APP_ID", built_in::kAppID); }
std::string APP_NAME() { return Setting("NIMBREL_APP_NAME", built_in::kAppName); }
std::string CLIENT_ID() { return Setting("NIMBREL_CLIENT_ID", built_in::kClientID); }
std::string CLIENT_SECRET() { return Setting("NIMBREL_CLIENT_SECRET", built_in::kClientSecret); }
std::string DEVICE_TYPE() { return Setting("NIMBREL_DEVICE_TYPE", built_in::kDeviceType); }

std::string CloudHosts::SiteHost() const {
  std::string_view s = site_url;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  return std::string(s);
}

CloudHosts HostsFromEnvironment() {
  CloudHosts h;
  h.oauth_url = BaseURL("NIMBREL_OAUTH_URL", "https://openapi.baidu.com");
  h.api_url = BaseURL("NIMBREL_API_URL", "https://pan.baidu.com");
  h.upload_url = BaseURL("NIMBREL_UPLOAD_URL", "https://d.pcs.baidu.com");
  h.site_url = BaseURL("NIMBREL_SITE_URL", "https://pan.baidu.com");
  // Read as a bare host with Setting rather than BaseURL, so a trailing "/" is not stripped.
  h.share_alt_host = Setting("NIMBREL_SHARE_ALT_HOST", "yun.baidu.com");
  return h;
}

const CloudHosts& Hosts() {
  static const CloudHosts hosts = HostsFromEnvironment();
  return hosts;
}

}  // namespace nimbrel::global
