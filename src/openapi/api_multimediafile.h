// File metadata (with download links), cloud API host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "openapi/errors.h"

namespace nimbrel::openapi {

class APIClient;

// GET /rest/2.0/xpan/multimedia?method=filemetas. Required: access_token,
// fsids ("[123,456]"). Returns the answer body as text.
struct XpanmultimediafilemetasRequest {
  std::optional<std::string> access_token{};
  std::optional<std::string> fsids{};
  std::optional<std::string> thumb{};
  std::optional<std::string> extra{};
  std::optional<std::string> dlink{};
  std::optional<std::string> path{};
  std::optional<std::int32_t> needmedia{};
};

class MultimediafileApiService {
 public:
  explicit MultimediafileApiService(const APIClient& client) : client_(client) {}

  APIResult<std::string> Xpanmultimediafilemetas(const Context& ctx,
                                                 const XpanmultimediafilemetasRequest& r) const;

 private:
  const APIClient& client_;
};

}  // namespace nimbrel::openapi
