// JSON as the service writes it.
//
// `Json` (nlohmann::json) keeps object keys sorted: use it for dynamic
// objects. `OrderedJson` keeps insertion order: use it for records whose key
// order is fixed by their table. Both keep 64-bit integers exact.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nimbrel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One compact document plus "\n"; "<", ">", "&", U+2028 and U+2029 inside
// strings are written as \u003c, \u003e, \u0026, \u2028, \u2029; other
// non-ASCII text is kept as UTF-8, invalid UTF-8 becomes U+FFFD.
std::string WriteJSON(const Json& value);
std::string WriteJSON(const OrderedJson& value);

// Two-space indented document without trailing newline (data files), with
// the same escapes as WriteJSON.
std::string WriteIndentedJSON(const Json& value);
std::string WriteIndentedJSON(const OrderedJson& value);

// Parses one JSON document; the error message is the parser's own text.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

}  // namespace nimbrel
