// Decoding of the small JSON answers of the OAuth host and the device
// endpoint into typed fields. Internal to the auth module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace nimbrel::auth::answer {

struct StringField {
  const char* key;
  std::string* out;
};
struct IntField {
  const char* key;
  std::int64_t* out;
};

// Parses `body` as a JSON object and copies the named fields. A missing key
// or null leaves a field as it is; other keys are ignored. Errors: the
// parser's message, "not a JSON object", or a message naming a key whose
// value has another type.
inline Status Decode(std::string_view body, std::initializer_list<StringField> strings,
                     std::initializer_list<IntField> ints) {
  auto json = ParseJSON(body);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail("not a JSON object");
  for (const StringField& f : strings) {
    auto it = json->find(f.key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", f.key));
    *f.out = it->get<std::string>();
  }
  for (const IntField& f : ints) {
    auto it = json->find(f.key);
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      return Fail(fmt::format("\"{}\" is not a 64-bit integer", f.key));
    }
    *f.out = it->get<std::int64_t>();
  }
  return {};
}

}  // namespace nimbrel::auth::answer
