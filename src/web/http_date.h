// HTTP dates (Last-Modified, If-Modified-Since and friends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::web {

// Unix seconds as an IMF-fixdate: "Mon, 01 Apr 2024 08:00:00 GMT".
std::string FormatHTTPDate(std::int64_t unix_seconds);

// Reads the three date forms HTTP allows: IMF-fixdate, RFC 850
// ("Monday, 01-Apr-24 08:00:00 GMT") and asctime ("Mon Apr  1 08:00:00 2024").
// nullopt when the text is none of them.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

}  // namespace nimbrel::web
