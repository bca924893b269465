// File list and search operations (cloud API host). Both return the answer
// body as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "openapi/errors.h"

namespace nimbrel::openapi {

class APIClient;

// GET /rest/2.0/xpan/file?method=list. Required: access_token.
struct XpanfilelistRequest {
  std::optional<std::string> access_token{};
  std::optional<std::string> dir{};
  std::optional<std::string> folder{};
  std::optional<std::string> start{};
  std::optional<std::int32_t> limit{};
  std::optional<std::string> order{};
  std::optional<std::int32_t> desc{};
  std::optional<std::string> web{};
  std::optional<std::int32_t> showempty{};
};

// GET /rest/2.0/xpan/file?method=search. Required: access_token, key.
struct XpanfilesearchRequest {
  std::optional<std::string> access_token{};
  std::optional<std::string> key{};
  std::optional<std::string> web{};
  std::optional<std::string> num{};
  std::optional<std::string> page{};
  std::optional<std::string> dir{};
  std::optional<std::string> recursion{};
};

class FileinfoApiService {
 public:
  explicit FileinfoApiService(const APIClient& client) : client_(client) {}

  APIResult<std::string> Xpanfilelist(const Context& ctx, const XpanfilelistRequest& r) const;
  APIResult<std::string> Xpanfilesearch(const Context& ctx, const XpanfilesearchRequest& r) const;

 private:
  const APIClient& client_;
};

}  // namespace nimbrel::openapi
