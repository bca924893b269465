// The service's one logger: lines to standard error, each prefixed with the
// local date and time ("2024/04/01 08:00:00 "). Lines never hold secrets:
// RedactSecrets() is applied to every line.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace nimbrel::log {

// Writes one line (a newline is added unless the text ends with one).
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the value of every access or refresh token in `text` with "***":
// query and form style (access_token=VALUE, up to the next "&", white space,
// quote or end) and JSON style ("refresh_token": "VALUE").
std::string RedactSecrets(std::string_view text);

}  // namespace nimbrel::log
