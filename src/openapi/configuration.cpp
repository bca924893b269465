/*
 * Builds the configuration that routes each operation id to its host. NewConfiguration fills the
 * three default servers and maps every known operation id to a one-entry server list, and
 * ServerURLFor reads that map when Execute builds an address. The default agent string is set here
 * too.
 */
#include "openapi/configuration.h"

namespace nimbrel::openapi {
namespace {

constexpr const char kUserAgent[] = "OpenAPI-Generator/2.0.0/cpp";
constexpr const char kNoDescription[] = "No description provided";

// A single server without description variables, used both for the defaults and for per-operation
// entries.
ServerConfigurations One(const std::string& url) {
  return {ServerConfiguration{.URL = url, .Description = kNoDescription, .Variables = {}}};
}

}  // namespace

// A matching entry wins even when its list is empty; in that case the result is an empty string
// rather than the default.
std::string Configuration::ServerURLFor(const std::string& operation_id) const {
  const ServerConfigurations* servers = &Servers;
  if (auto it = OperationServers.find(operation_id); it != OperationServers.end()) {
    servers = &it->second;
  }
  return servers->empty() ? std::string() : servers->front().URL;
}

Configuration NewConfiguration(const global::CloudHosts& hosts) {
  Configuration cfg;
  cfg.UserAgent = kUserAgent;
  // The order fixes Servers.front() as the upload host, so an id missing from the map (e.g.
  // "UnknownApi.X") is sent to hosts.upload_url.
  for (const std::string* url : {&hosts.upload_url, &hosts.api_url, &hosts.oauth_url}) {
    cfg.Servers.push_back(One(*url).front());
  }
  for (const char* id : {"AuthApiService.OauthTokenCode2token", "AuthApiService.OauthTokenDeviceCode",
                         "AuthApiService.OauthTokenDeviceToken",
                         "AuthApiService.OauthTokenRefreshToken"}) {
    cfg.OperationServers[id] = One(hosts.oauth_url);
  }
  for (const char* id :
       {"FileinfoApiService.Xpanfilelist", "FileinfoApiService.Xpanfilesearch",
        "FileinfoApiService.Xpanfiledoclist", "FileinfoApiService.Xpanfileimagelist",
        "FilemanagerApiService.Filemanagercopy", "FilemanagerApiService.Filemanagerdelete",
        "FilemanagerApiService.Filemanagermove", "FilemanagerApiService.Filemanagerrename",
        "FileuploadApiService.Xpanfilecreate", "FileuploadApiService.Xpanfileprecreate",
        "MultimediafileApiService.Xpanmultimediafilemetas",
        "MultimediafileApiService.Xpanfilelistall", "UserinfoApiService.Apiquota",
        "UserinfoApiService.Xpannasuinfo"}) {
    cfg.OperationServers[id] = One(hosts.api_url);
  }
  // The part upload is the one operation mapped to the upload host.
  cfg.OperationServers["FileuploadApiService.Pcssuperfile2"] = One(hosts.upload_url);
  return cfg;
}

}  // namespace nimbrel::openapi
