#include "base/log.h"

#include <chrono>
#include <cstdio>

#include "base/time_format.h"

namespace nimbrel::log {
namespace {

constexpr std::string_view kSecretKeys[] = {"access_token=", "refresh_token="};

bool EndsSecret(char c) {
  return c == '&' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\v' || c == '\f';
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // The earliest secret key at or after `pos`.
    size_t found = std::string_view::npos;
    size_t key_len = 0;
    for (auto key : kSecretKeys) {
      size_t at = text.find(key, pos);
      if (at < found) found = at, key_len = key.size();
    }
    if (found == std::string_view::npos) break;
    size_t value = found + key_len;
    size_t end = value;
    while (end < text.size() && !EndsSecret(text[end])) ++end;
    out.append(text.substr(pos, value - pos));
    if (end > value) out += "***";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void Line(std::string_view text) {
  std::string line = timefmt::LogStamp(std::chrono::system_clock::now());
  line += ' ';
  line += RedactSecrets(text);
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines of concurrent threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace nimbrel::log
