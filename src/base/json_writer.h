// Writing one JSON document straight into text, for answers too large or
// too frequent to build as a Json tree first.
//
// The text is byte for byte what WriteJSON (json.h) makes of the same
// values: compact, strings escaped alike ("\"", "\\", control characters,
// "<", ">", "&", U+2028, U+2029; invalid UTF-8 becomes U+FFFD). Keys are
// written in the order the caller gives them.
//
//   JsonWriter w;
//   w.BeginObject().Key("name").Value("a<b").Key("size").Value(3).EndObject();
//   std::string text = std::move(w).Finish();  // {"name":"a\u003cb","size":3}\n
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

class JsonWriter {
 public:
  // `reserve` is a hint for the document's size in bytes.
  explicit JsonWriter(std::size_t reserve = 0) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();

  // The next member's key; only inside an object, before its value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& Value(std::string_view text);
  JsonWriter& Value(const char* text) { return Value(std::string_view(text)); }
  JsonWriter& Value(std::int64_t number);
  JsonWriter& Value(bool flag);

  // The document plus "\n". The caller must have closed every object and
  // array it opened; the writer does not check.
  std::string Finish() &&;

 private:
  void separate();
  void writeString(std::string_view text);

  std::string out_;
  bool need_comma_ = false;  // a value was just finished at this level
};

}  // namespace nimbrel
