// File-manager operations (cloud API host): copy, delete, move, rename.
// Any status below 300 is a success; the answer body is returned as text,
// unexamined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "openapi/errors.h"

namespace nimbrel::openapi {

class APIClient;

// POST /rest/2.0/xpan/file?method=filemanager&opera=<op>, form body.
// Required: access_token (query), async and filelist (form).
struct FilemanagerRequest {
  std::optional<std::string> access_token{};
  std::optional<std::int32_t> async{};
  std::optional<std::string> filelist{};  // JSON text of the entries
  std::optional<std::string> ondup{};
};

class FilemanagerApiService {
 public:
  explicit FilemanagerApiService(const APIClient& client) : client_(client) {}

  APIResult<std::string> Filemanagercopy(const Context& ctx, const FilemanagerRequest& r) const;
  APIResult<std::string> Filemanagerdelete(const Context& ctx, const FilemanagerRequest& r) const;
  APIResult<std::string> Filemanagermove(const Context& ctx, const FilemanagerRequest& r) const;
  APIResult<std::string> Filemanagerrename(const Context& ctx, const FilemanagerRequest& r) const;

 private:
  APIResult<std::string> Run(const Context& ctx, const char* opera, const FilemanagerRequest& r) const;
  const APIClient& client_;
};

}  // namespace nimbrel::openapi
