// Small text helpers shared by the modules.
#pragma once

#include <string_view>

namespace nimbrel::strings {

// `s` without leading and trailing white space: the ASCII spaces (space,
// \t, \n, \v, \f, \r), U+0085, U+00A0 and the Unicode space separators,
// as UTF-8. The view points into `s`.
std::string_view TrimSpace(std::string_view s);

}  // namespace nimbrel::strings
