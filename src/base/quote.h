// Double-quoted string literals, as the service's messages print names (%q).
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Quote("a\"b") == "\"a\\\"b\"". Printable Unicode (letters, marks, numbers,
// punctuation, symbols and the ASCII space) is kept as it is; \a \b \f \n
// \r \t \v \\ \" use short escapes; other ASCII controls and DEL become \xNN,
// other non-printable runes \uNNNN or \UNNNNNNNN (lower-case hex); each byte
// of invalid UTF-8 becomes \xNN.
std::string Quote(std::string_view s);

}  // namespace nimbrel
