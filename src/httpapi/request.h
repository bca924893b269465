// Reading API requests: query parameters, the browser-session cookie and
// JSON bodies, the same way in every endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Name of the cookie that carries a browser token.
inline constexpr std::string_view kSessionCookie = "nimbrel_session";

// The first value of the query parameter `key`, trimmed, as a whole
// decimal number with an optional sign; `fallback` when it is missing,
// empty, not such a number or out of range.
std::int64_t parseIntParam(const net::Request& r, std::string_view key, std::int64_t fallback);

// The value of the request's first "nimbrel_session" cookie, trimmed; ""
// when there is none.
std::string browserSessionToken(const net::Request& r);

// Reads a request body (at most net::kMaxBodyBytes) as one JSON object and
// copies named fields out of it. A missing or null field leaves its target
// unchanged; a "null" body reads as an empty object. The first failure is
// kept and later calls do nothing:
//
//   std::string src, dst;
//   BodyDecoder body(r);
//   body.Field("path", src).Field("destination_path", dst);
//   if (body.RespondIfFailed(w)) return;
class BodyDecoder {
 public:
  explicit BodyDecoder(net::Request& r);

  BodyDecoder& Field(std::string_view key, std::string& out);
  BodyDecoder& Field(std::string_view key, std::vector<std::string>& out);
  BodyDecoder& Field(std::string_view key, std::int64_t& out);
  BodyDecoder& Field(std::string_view key, bool& out);

  // The first failure: a body over the cap (Error::Kind::kTooLarge), the
  // decoder's message, or a field of the wrong type.
  const std::optional<Error>& error() const { return error_; }

  // Answers the first failure, if any, and returns whether it did: 413
  // "request body too large", else 400 with `fixed_message` when given or
  // the failure's own message.
  bool RespondIfFailed(net::ResponseWriter& w, std::string_view fixed_message = {}) const;

 private:
  // The field's value when present, not null and of the wanted kind.
  const Json* find(std::string_view key, Json::value_t kind, std::string_view kind_name);

  Json object_ = Json::object();
  std::optional<Error> error_;
};

}  // namespace nimbrel::httpapi
