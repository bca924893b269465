// Error values of the open-platform REST layer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::openapi {

// The error of an answer that arrived but could not be used: a status of
// 300 or above (error = the status text, "404 Not Found"), or a body that
// does not decode (error = the decoder's message).
struct GenericOpenAPIError {
  std::string error{};
  std::string body{};  // the raw answer body, possibly empty

  const std::string& Error() const { return error; }
  const std::string& Body() const { return body; }
};

// Failure of an operation. `error` is what callers pass on; for a generic
// error its message is the `error` text alone, and `generic` holds it with
// the body.
struct APIError {
  nimbrel::Error error{};
  std::optional<GenericOpenAPIError> generic{};
};

template <typename T>
using APIResult = std::expected<T, APIError>;

inline std::unexpected<APIError> APIFail(nimbrel::Error error) {
  return std::unexpected<APIError>(APIError{std::move(error), std::nullopt});
}

// The failure "<name> is required and must be specified" of a missing
// required parameter (nothing is sent).
inline std::unexpected<APIError> RequiredFail(std::string_view name) {
  return APIFail(nimbrel::Error(std::string(name) + " is required and must be specified"));
}

}  // namespace nimbrel::openapi
