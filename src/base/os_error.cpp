#include "base/os_error.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace nimbrel {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in `buf`.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
               err == ENOENT ? Error::Kind::kNotFound : Error::Kind::kGeneric);
}

}  // namespace nimbrel
