/*
 * Percent-encoding for URL queries and path segments. Escape and PathEscape share one encoder and
 * differ only in which bytes pass through and how a space is written; Unescape reverses them.
 * Encode and Parse convert between Values and "k=v&k=v" text, and Get and Has search Values front
 * to back.
 */
#include "base/query.h"

#include <algorithm>

#include "base/quote.h"

namespace nimbrel::query {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Reserved characters that a path segment may carry unescaped.
bool IsSegmentSafe(unsigned char c) {
  switch (c) {
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

template <typename KeepFn>
std::string PercentEncode(std::string_view s, bool space_as_plus, KeepFn keep) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High and low nibble as upper-case hex: "/" (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Escape(std::string_view s) { return PercentEncode(s, true, IsUnreserved); }

std::string PathEscape(std::string_view s) {
  return PercentEncode(s, false, [](unsigned char c) { return IsUnreserved(c) || IsSegmentSafe(c); });
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "+" always decodes to a space here.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // Both hex digits must exist and be hex: a trailing "%4" fails, and Quote shows what is left
      // of the escape.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      // "%2F" gives 2 << 4 | 15 = 47, which is "/".
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    }
  }
  return out;
}

std::string Encode(const Values& values) {
  // Sorts pointers to the pairs; the stable sort keeps equal keys in input order, so
  // {("b","1"),("a","2"),("b","3")} encodes as "a=2&b=1&b=3".
  std::vector<const Values::value_type*> sorted;
  sorted.reserve(values.size());
  for (const auto& kv : values) sorted.push_back(&kv);
  std::ranges::stable_sort(sorted, {}, [](const auto* kv) -> const std::string& { return kv->first; });
  std::string out;
  for (const auto* kv : sorted) {
    if (!out.empty()) out.push_back('&');
    out += Escape(kv->first);
    out.push_back('=');
    out += Escape(kv->second);
  }
  return out;
}

Values Parse(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // With no "&" left, the rest is the last pair and raw becomes empty, ending the loop; "a=1&"
    // thus yields one pair.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A ";" separator is ambiguous between servers; such pairs are dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair whose key or value fails to unescape is dropped whole.
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Get(const Values& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return "";
}

bool Has(const Values& values, std::string_view key) {
  return std::ranges::any_of(values, [&](const auto& kv) { return kv.first == key; });
}

}  // namespace nimbrel::query
