// URL query encoding that matches the cloud's expectations byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::query {

// Ordered key/value pairs; a key may repeat. Order of insertion is kept.
using Values = std::vector<std::pair<std::string, std::string>>;

// Escapes one query component: space becomes "+", every byte but
// A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex).
std::string Escape(std::string_view s);

// Escapes one path segment: like Escape, but space is "%20" and
// $ & + : = @ stay as they are ("/", ";", ",", "?" are escaped).
std::string PathEscape(std::string_view s);

// Reverses Escape: "+" becomes space, %XX is decoded. Malformed escapes fail
// with `invalid URL escape "%zz"`.
Result<std::string> Unescape(std::string_view s);

// Form encoding: pairs sorted by key (stable for equal keys), each written
// as Escape(key)=Escape(value), joined with "&". Empty list gives "".
std::string Encode(const Values& values);

// Parses "a=1&b=2" (no leading "?"). Pairs that fail to unescape are
// skipped; "a" alone gives ("a", ""). Order is kept.
Values Parse(std::string_view raw);

// First value of `key`, or "" when missing.
std::string Get(const Values& values, std::string_view key);
// Whether `key` is present at all.
bool Has(const Values& values, std::string_view key);

}  // namespace nimbrel::query
