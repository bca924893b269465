/*
 * Implements the shared answer checks and typed field readers. CheckErrno finds the platform's
 * code and message in a decoded answer and hands them to ErrnoStatus, which builds the failure
 * text, while CheckErrnoText does the same for a raw body. ReadInt, ReadString and NotAnObject
 * build decoder-style errors that name the value's kind through KindName.
 */
#include "pan/baidu_internal.h"

#include <cmath>

#include <fmt/format.h>

namespace nimbrel::pan::baidu {
namespace {

std::int64_t NumberOr0(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Floats are truncated toward zero (12.7 gives 12); strings and other kinds count as 0, so
  // "errno":"12" reads as no error.
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  return 0;
}

std::string StringOrEmpty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A message that is not a string counts as absent.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace

Status CheckErrno(const Json& answer) {
  if (!answer.is_object()) return {};
  std::int64_t code = 0;
  if (auto it = answer.find("errno"); it != answer.end()) code = NumberOr0(*it);
  if (code == 0) {
    // error_code is consulted only when errno is absent or 0.
    if (auto it = answer.find("error_code"); it != answer.end()) code = NumberOr0(*it);
  }
  if (code == 0) return {};
  if (code == 12) {
    // Example: errno 12 with info [{"errno":0},{"errno":-9}] reports -9; when no item has a
    // non-zero errno, 12 stays.
    if (auto info = answer.find("info"); info != answer.end() && info->is_array()) {
      for (const auto& item : *info) {
        if (!item.is_object()) continue;
        if (auto it = item.find("errno"); it != item.end() && NumberOr0(*it) != 0) {
          code = NumberOr0(*it);
          break;
        }
      }
    }
  }
  std::string msg = StringOrEmpty(answer, "errmsg");
  if (msg.empty()) msg = StringOrEmpty(answer, "error_msg");
  return ErrnoStatus(code, msg);
}

Status ErrnoStatus(std::int64_t code, const std::string& msg) {
  if (code == 0) return {};
  // Example: code 5 with message "x" gives "x (errno: 5)", and with an empty message "errno: 5".
  if (msg.empty()) return Fail(fmt::format("errno: {}", code));
  return Fail(fmt::format("{} (errno: {})", msg, code));
}

Status CheckErrnoText(std::string_view body) {
  auto answer = ParseJSON(body);
  if (!answer) return {};
  return CheckErrno(*answer);
}

Status ReadInt(const Json& obj, const char* record, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Integers of either sign pass only when they fit in int64; a float such as 1.5 fails with
  // "number 1.5" as its kind.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() >
                                                                 static_cast<std::uint64_t>(INT64_MAX))) {
    out = it->get<std::int64_t>();
    return {};
  }
  std::string what = it->is_number() ? "number " + it->dump() : KindName(*it);
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type int", what,
                          record, key));
}

Status ReadString(const Json& obj, const char* record, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) {
    // Only strings pass; a number, boolean, array or object fails and leaves `out` unchanged.
    out = it->get<std::string>();
    return {};
  }
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string",
                          KindName(*it), record, key));
}

Error NotAnObject(const Json& value, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(value), type));
}

}  // namespace nimbrel::pan::baidu
