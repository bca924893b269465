/*
 * Decodes a file-creation answer from JSON or XML into a Filecreateresponse. Both decoders use
 * ReadAll with their own readers for integer and string fields. Missing or null fields stay
 * absent. JSON readers reject values of the wrong kind or out of range, XML integers must parse
 * entirely, and XML strings never fail.
 */
#include "openapi/model_filecreateresponse.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace nimbrel::openapi {
namespace {

// Every kind not listed, including all numeric kinds, reports "number".
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Error Mismatch(std::string_view what, const char* key, const char* type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field Filecreateresponse.{} of type {}",
                           what, key, type));
}

template <typename Int>
Status ReadInt(const Json& obj, const char* key, std::optional<Int>& out) {
  auto it = obj.find(key);
  // A missing key or a null value leaves the field unset and is not an error.
  if (it == obj.end() || it->is_null()) return {};
  const char* type = sizeof(Int) == 4 ? "int32" : "int64";
  if (!it->is_number()) return Fail(Mismatch(KindName(*it), key, type));
  // Floats fail even when they are whole: 3.0 is rejected as "number 3.0".
  if (it->is_number_float()) return Fail(Mismatch("number " + it->dump(), key, type));
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // For int32, 3000000000 exceeds 2147483647 and fails with the number's text.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return Fail(Mismatch("number " + it->dump(), key, type));
    }
    out = static_cast<Int>(u);
    return {};
  }
  auto i = it->get<std::int64_t>();
  // Signed values are checked against both ends, so -1 fits int32 but -3000000000 does not.
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
    return Fail(Mismatch("number " + it->dump(), key, type));
  }
  out = static_cast<Int>(i);
  return {};
}

Status ReadString(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Mismatch(KindName(*it), key, "string"));
  out = it->get<std::string>();
  return {};
}

// Applies `read` to every field in declaration order; the first failure wins.
template <typename Source, typename IntReader, typename StringReader>
Status ReadAll(const Source& src, Filecreateresponse& r, IntReader read_int, StringReader read_str) {
  // The fields are read in a fixed order and reading stops at the first failure, so an error in
  // "category" hides any later one.
  for (auto [key, field] : {std::pair{"category", &r.Category}, {"ctime", &r.Ctime},
                            {"from_type", &r.FromType}, {"isdir", &r.Isdir}, {"mtime", &r.Mtime},
                            {"size", &r.Size}, {"errno", &r.Errno}}) {
    if (auto st = read_int(src, key, *field); !st) return st;
  }
  // fs_id is read between the integer list and the strings, which keeps its place in the
  // first-failure order.
  if (auto st = read_int(src, "fs_id", r.FsId); !st) return st;
  for (auto [key, field] : {std::pair{"md5", &r.Md5}, {"path", &r.Path},
                            {"server_filename", &r.ServerFilename}, {"name", &r.Name},
                            {"errmsg", &r.Errmsg}}) {
    if (auto st = read_str(src, key, *field); !st) return st;
  }
  return {};
}

template <typename Int>
Status ReadXMLInt(const pugi::xml_node& root, const char* key, std::optional<Int>& out) {
  pugi::xml_node node = root.child(key);
  // A missing child element leaves the field unset.
  if (!node) return {};
  std::string text = node.text().get();
  Int value{};
  // The whole text must parse. Empty text, "12 " and "1.5" fail, and out-of-range values fail with
  // the same invalid-syntax message.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  out = value;
  return {};
}

Status ReadXMLString(const pugi::xml_node& root, const char* key, std::optional<std::string>& out) {
  // The first child with the key is used; an empty element yields "".
  if (pugi::xml_node node = root.child(key)) out = node.text().get();
  return {};
}

}  // namespace

Result<Filecreateresponse> FilecreateresponseFromJSON(const Json& answer) {
  // A top-level array, for example, fails with "array" as its kind.
  if (!answer.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type openapi.Filecreateresponse",
                            KindName(answer)));
  }
  Filecreateresponse r;
  auto st = ReadAll(
      answer, r,
      [](const Json& o, const char* k, auto& f) { return ReadInt(o, k, f); },
      [](const Json& o, const char* k, auto& f) { return ReadString(o, k, f); });
  if (!st) return Fail(st.error());
  return r;
}

Result<Filecreateresponse> FilecreateresponseFromXML(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(fmt::format("XML syntax error: {}", parsed.description()));
  // Fields are read from the direct children of the root element, whatever that element is named.
  pugi::xml_node root = doc.document_element();
  Filecreateresponse r;
  auto st = ReadAll(
      root, r,
      [](const pugi::xml_node& n, const char* k, auto& f) { return ReadXMLInt(n, k, f); },
      [](const pugi::xml_node& n, const char* k, auto& f) { return ReadXMLString(n, k, f); });
  if (!st) return Fail(st.error());
  return r;
}

}  // namespace nimbrel::openapi
