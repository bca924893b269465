// Double-quoted string literals, as the service's messages print names (%q).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Quote("a\"b") == "\"a\\\"b\"". Printable Unicode is kept as it is; \a \b
// \f \n \r \t \v \\ \" use short escapes; other control bytes become \xNN
// (below 0x80) or \uNNNN / \UNNNNNNNN (other non-printable runes); invalid
// UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);

}  // namespace nimbrel
