/*
 * Quote walks the input one UTF-8 sequence at a time: DecodeRune validates and decodes it,
 * AppendEscapedRune picks how it is written, and IsPrintable looks the rune up in a range table by
 * binary search. A byte that starts no valid sequence is written alone as \xNN and decoding
 * resumes at the next byte.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

namespace nimbrel {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

constexpr RuneRange kPrintable[] = {
#include "base/unicode_printable.inc"
};

bool IsPrintable(char32_t r) {
  // upper_bound finds the first range starting above r; only the range before it can contain r,
  // which needs the table sorted by lo with no overlapping ranges.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence at the front of `s`. Returns its length, or 0
// when the bytes are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, char32_t* out) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  char32_t r, min;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // 0xC0 and 0xC1 are left out because they can only begin overlong two-byte forms.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    r = r << 6 | (byte(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *out = r;
  return len;
}

void AppendHex(std::string& out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  // Handled before the printable check because the quote and the backslash are themselves
  // printable.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    // Appends the original bytes rather than re-encoding r.
    out.append(raw);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    // ESC (0x1B), for one, gives "\x1b".
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r;
    size_t len = DecodeRune(s, &r);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s.front()), 2);
      len = 1;
    } else {
      AppendEscapedRune(out, r, s.substr(0, len));
    }
    s.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace nimbrel
