#include "base/json.h"

namespace nimbrel {
namespace {

// Rewrites "<", ">", "&", U+2028 and U+2029 as \uXXXX escapes, so a document
// is safe to embed in HTML and in JavaScript source. Serialized JSON carries
// these characters only inside strings, so a plain text pass is exact.
std::string EscapeForHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Invalid UTF-8 in strings is written as U+FFFD rather than failing.
template <typename J>
std::string Compact(const J& value) {
  return EscapeForHTML(value.dump(-1, ' ', false, J::error_handler_t::replace)) + "\n";
}

template <typename J>
std::string Indented(const J& value) {
  return EscapeForHTML(value.dump(2, ' ', false, J::error_handler_t::replace));
}

template <typename J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

std::string WriteJSON(const Json& value) { return Compact(value); }
std::string WriteJSON(const OrderedJson& value) { return Compact(value); }

std::string WriteIndentedJSON(const Json& value) { return Indented(value); }
std::string WriteIndentedJSON(const OrderedJson& value) { return Indented(value); }

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }

}  // namespace nimbrel
