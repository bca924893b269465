// Configuration of the open-platform REST layer: which server each
// operation is sent to, the headers every request carries, and the HTTP
// client that sends them. Built once and read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "global/global.h"
#include "net/http_client.h"

namespace nimbrel::openapi {

struct ServerVariable {
  std::string Description{};
  std::string DefaultValue{};
  std::vector<std::string> EnumValues{};
};

struct ServerConfiguration {
  std::string URL{};  // scheme and host, no path: "https://pan.baidu.com"
  std::string Description{};
  std::map<std::string, ServerVariable> Variables{};
};

using ServerConfigurations = std::vector<ServerConfiguration>;

struct Configuration {
  std::map<std::string, std::string> DefaultHeader{};
  std::string UserAgent{};
  // Defaults, in this order: the upload host, the cloud API host, the
  // OAuth host.
  ServerConfigurations Servers{};
  // Operation id ("FileinfoApiService.Xpanfilelist") to its one server.
  std::map<std::string, ServerConfigurations> OperationServers{};
  // Sends every request; null means net::DefaultHttpClient().
  net::HttpClient* HTTPClient = nullptr;

  // Base address of an operation: its own server, else the first default.
  std::string ServerURLFor(const std::string& operation_id) const;
};

// The configuration for the platform hosts in `hosts`.
Configuration NewConfiguration(const global::CloudHosts& hosts);

}  // namespace nimbrel::openapi
