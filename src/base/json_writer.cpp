#include "base/json_writer.h"

#include <array>
#include <charconv>

namespace nimbrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that need a look before copying: control characters, '"', '\\',
// '<', '>', '&' and every non-ASCII byte. A table keeps the copy loop short.
constexpr auto kNeedsCare = [] {
  std::array<bool, 256> care{};
  for (int c = 0; c < 256; ++c) {
    care[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return care;
}();

// The range the second byte of a sequence may take after `lead`, and how
// many bytes the sequence has; 0 when `lead` starts no well-formed
// sequence (UTF-8 without overlong forms or surrogates, up to U+10FFFF).
struct Lead {
  int length;
  unsigned char low, high;
};

constexpr Lead classify(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

}  // namespace

void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  separate();
  writeString(key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Value(std::string_view text) {
  separate();
  writeString(text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(std::int64_t number) {
  separate();
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out_.append(digits, end);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  need_comma_ = true;
  return *this;
}

std::string JsonWriter::Finish() && {
  out_.push_back('\n');
  return std::move(out_);
}

// A malformed sequence is replaced by one U+FFFD up to the byte that breaks
// it; that byte is then read afresh (a lone bad lead byte is one U+FFFD of
// its own). A sequence cut off by the end of the text is one U+FFFD.
void JsonWriter::writeString(std::string_view text) {
  out_.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t plain = i;
    while (plain < n && !kNeedsCare[s[plain]]) ++plain;
    out_.append(text.data() + i, plain - i);
    i = plain;
    if (i == n) break;

    const unsigned char c = s[i];
    if (c < 0x80) {
      if (c == '"') out_ += "\\\"";
      else if (c == '\\') out_ += "\\\\";
      else if (c == '<') out_ += "\\u003c";
      else if (c == '>') out_ += "\\u003e";
      else if (c == '&') out_ += "\\u0026";
      else appendControl(out_, c);
      ++i;
      continue;
    }

    const Lead lead = classify(c);
    if (lead.length == 0) {
      out_ += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(lead.length) && i + k < n; ++k) {
      const unsigned char next = s[i + k];
      const bool fits = k == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
    }
    if (k < static_cast<std::size_t>(lead.length)) {
      out_ += kReplacement;  // broken or cut off; the breaking byte is read next
      i += k;
      continue;
    }
    if (c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out_ += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(text.data() + i, k);
    }
    i += k;
  }
  out_.push_back('"');
}

}  // namespace nimbrel
