// Build-time settings and the cloud host settings, as the service sees them
// at run time.
//
// The six build-time strings come from the CMake cache (empty unless given
// when building); a non-empty NIMBREL_<NAME> environment variable replaces
// one without a rebuild (NIMBREL_VERSION, NIMBREL_APP_ID, NIMBREL_APP_NAME,
// NIMBREL_CLIENT_ID, NIMBREL_CLIENT_SECRET, NIMBREL_DEVICE_TYPE).
#pragma once

#include <string>

namespace nimbrel::global {

std::string VERSION();
std::string APP_ID();
std::string APP_NAME();
std::string CLIENT_ID();
std::string CLIENT_SECRET();
std::string DEVICE_TYPE();

// Base URLs of the cloud platform's hosts, without a trailing "/".
// Read from NIMBREL_OAUTH_URL, NIMBREL_API_URL, NIMBREL_UPLOAD_URL,
// NIMBREL_SITE_URL and NIMBREL_SHARE_ALT_HOST; empty or unset gives the
// real platform's host.
struct CloudHosts {
  std::string oauth_url;       // https://openapi.baidu.com
  std::string api_url;         // https://pan.baidu.com
  std::string upload_url;      // https://d.pcs.baidu.com
  std::string site_url;        // https://pan.baidu.com
  std::string share_alt_host;  // yun.baidu.com

  // "host[:port]" of site_url: the cloud site's host name.
  std::string SiteHost() const;
};

// The settings in force, read from the environment on first use.
const CloudHosts& Hosts();

// Reads the settings from the environment now (tests that change it).
CloudHosts HostsFromEnvironment();

}  // namespace nimbrel::global
