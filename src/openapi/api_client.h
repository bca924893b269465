// The open-platform REST request layer: builds one operation's request
// (headers, form or multipart body, alphabetically encoded query), sends it
// with the configured HTTP client and turns the answer into a result or an
// error. It never looks at the platform's "errno": any status below 300 is
// a success here.
//
//   openapi::APIClient api(openapi::NewConfiguration(global::Hosts()));
//   auto body = api.FileinfoApi.Xpanfilelist(ctx, {.access_token = token, .dir = "/"});
//   if (!body) return Fail(body.error().error);   // "403 Forbidden", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/query.h"
#include "net/http_client.h"
#include "openapi/api_fileinfo.h"
#include "openapi/api_filemanager.h"
#include "openapi/api_fileupload.h"
#include "openapi/api_multimediafile.h"
#include "openapi/configuration.h"
#include "openapi/errors.h"

namespace nimbrel::openapi {

// A file under a multipart form field.
struct MultipartFile {
  std::string field{};  // "file"
  FilePart part{};
};

// One operation's request as its service describes it.
struct OperationCall {
  std::string operation_id{};  // "FileinfoApiService.Xpanfilelist"
  std::string method{};        // "GET"
  std::string path{};          // path and fixed query: "/rest/2.0/xpan/file?method=list&openapi=xpansdk"
  query::Values query{};       // parameters present, in any order
  query::Values form{};        // body parameters present
  std::string content_type{};  // announced; "" for none
  std::vector<std::string> accepts{};  // announced Accept values
  std::optional<MultipartFile> file{};  // multipart operations only
};

class APIClient {
 public:
  explicit APIClient(Configuration config);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Configuration& config() const { return config_; }

  // Builds, sends and reads one operation. Fails with the transport's error,
  // or with a GenericOpenAPIError for a status of 300 or above. The answer
  // body is read whole.
  APIResult<net::ClientResponse> Execute(const Context& ctx, const OperationCall& call) const;

  FileinfoApiService FileinfoApi{*this};
  FilemanagerApiService FilemanagerApi{*this};
  FileuploadApiService FileuploadApi{*this};
  MultimediafileApiService MultimediafileApi{*this};

 private:
  Configuration config_;
};

// Decodes an answer body by its Content-Type: XML when it matches
// (?i:(?:application|text)/xml), else JSON when it matches
// (?i:(?:application|text)/(?:vnd\.[^;]+\+)?json), else fails with
// "undefined response type". An empty body decodes to nothing (nullopt).
// Failures are GenericOpenAPIErrors carrying the body.
enum class BodyFormat { kXML, kJSON };
APIResult<std::optional<BodyFormat>> DetectBodyFormat(const net::ClientResponse& response);

// A GenericOpenAPIError failure with `message` and the response's body.
std::unexpected<APIError> GenericFail(std::string message, const net::ClientResponse& response);

// Adds a parameter to `values` when it is present (integers in decimal).
void AddParam(query::Values& values, const char* key, const std::optional<std::string>& value);
void AddParam(query::Values& values, const char* key, const std::optional<std::int32_t>& value);

}  // namespace nimbrel::openapi
