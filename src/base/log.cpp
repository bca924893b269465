#include "base/log.h"

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/time_format.h"

namespace nimbrel::log {
namespace {

// Query and form style: access_token=VALUE (VALUE ends at & or a quote or
// white space). JSON style: "access_token": "VALUE".
constexpr std::string_view kSecretNames[] = {"access_token", "refresh_token"};

bool EndsSecret(char c) {
  return c == '&' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\v' || c == '\f';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// If a secret value starts right after the name that ends at `at`, returns
// the value's [begin, end); otherwise begin == end == npos.
std::pair<size_t, size_t> SecretValueAfter(std::string_view text, size_t at) {
  constexpr auto npos = std::string_view::npos;
  if (at < text.size() && text[at] == '=') {
    size_t end = at + 1;
    while (end < text.size() && !EndsSecret(text[end])) ++end;
    return {at + 1, end};
  }
  // JSON: the name was quoted, then optional space, ':', optional space, '"'.
  if (at >= text.size() || text[at] != '"') return {npos, npos};
  size_t i = at + 1;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != ':') return {npos, npos};
  ++i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return {npos, npos};
  size_t end = ++i;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  return {i, std::min(end, text.size())};
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text[0, copied) is already in `out`
  size_t pos = 0;
  while (true) {
    // The earliest secret name at or after `pos`.
    size_t found = std::string_view::npos;
    size_t name_len = 0;
    for (auto name : kSecretNames) {
      size_t at = text.find(name, pos);
      if (at < found) found = at, name_len = name.size();
    }
    if (found == std::string_view::npos) break;
    auto [begin, end] = SecretValueAfter(text, found + name_len);
    if (begin == std::string_view::npos) {
      pos = found + name_len;
      continue;
    }
    out.append(text.substr(copied, begin - copied));
    if (end > begin) out += "***";
    copied = pos = end;
  }
  out.append(text.substr(copied));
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
