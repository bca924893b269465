// Writing API answers: every body is one JSON document plus a newline, and
// every error is the object {"error": message}.
//
// The router's wrapper has already set the JSON content type; these
// functions only write the status and the body. Write failures (a client
// that went away) are ignored: there is no one left to tell.
#pragma once

#include <expected>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Writes `status` and `body`. Use Json for dynamic objects (sorted keys)
// and OrderedJson for records whose key order is fixed.
void respondJSON(net::ResponseWriter& w, int status, const Json& body);
void respondJSON(net::ResponseWriter& w, int status, const OrderedJson& body);

// Writes `status` and {"error": message}.
void respondError(net::ResponseWriter& w, int status, std::string_view message);

// Answers a failed local path check with 400 and its message; writes
// nothing on success. Returns whether it answered.
template <typename T>
bool respondPathError(net::ResponseWriter& w, const std::expected<T, Error>& checked) {
  if (checked) return false;
  respondError(w, 400, checked.error().message());
  return true;
}

// Answers 405 "method not allowed" unless the request uses `method`.
// Returns whether the method is the one wanted.
bool requireMethod(net::ResponseWriter& w, const net::Request& r, std::string_view method);

}  // namespace nimbrel::httpapi
