// JSON data files of the data directory ("session.json", "tasks.json").
//
// Any value nlohmann::json can convert works: Json/OrderedJson values and
// records with to_json/from_json found by argument-dependent lookup.
//
//   std::vector<transfer::Task> tasks;
//   if (auto st = config::LoadJSON("data/tasks.json", &tasks); !st) ...
//   config::SaveJSON("data/tasks.json", tasks);
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json.h"

namespace nimbrel::config {

// Permission bits of the data directory's entries: the file holding tokens
// ("session.json") is readable by its owner only.
inline constexpr mode_t kDataDirMode = 0755;
inline constexpr mode_t kDataFileMode = 0644;
inline constexpr mode_t kSecretFileMode = 0600;

namespace internal {
// kSecretFileMode for a file called "session.json", else kDataFileMode.
mode_t JSONFileMode(std::string_view path);
// Creates the parent directory (0755, with missing ancestors) and replaces
// `path` atomically with `text`, giving it the permission bits `mode`.
Status WriteDataFile(const std::string& path, std::string_view text, mode_t mode);

template <typename J>
Result<J> Parse(std::string_view text) {
  if constexpr (std::is_same_v<J, OrderedJson>) return ParseOrderedJSON(text);
  else return ParseJSON(text);
}
}  // namespace internal

// Writes `value` as two-space indented JSON without a trailing newline,
// replacing the file atomically with permission bits `mode`. Errors:
// conversion, directory creation and write errors.
template <typename T>
Status SaveJSON(const std::string& path, const T& value, mode_t mode) {
  using J = std::conditional_t<std::is_same_v<T, Json>, Json, OrderedJson>;
  std::string text;
  try {
    text = WriteIndentedJSON(J(value));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return internal::WriteDataFile(path, text, mode);
}

// Same, with kSecretFileMode for a file called "session.json" and
// kDataFileMode for any other.
template <typename T>
Status SaveJSON(const std::string& path, const T& value) {
  return SaveJSON(path, value, internal::JSONFileMode(path));
}

// Reads the JSON file at `path` into `*target`. A missing file is no error
// and leaves `*target` as it was. Errors: read errors, invalid JSON and
// values that do not fit `T` (then `*target` is unchanged).
template <typename T>
Status LoadJSON(const std::string& path, T* target) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().is(Error::Kind::kNotFound)) return {};
    return Fail(text.error());
  }
  using J = std::conditional_t<std::is_same_v<T, OrderedJson>, OrderedJson, Json>;
  auto doc = internal::Parse<J>(*text);
  if (!doc) return Fail(doc.error());
  try {
    *target = doc->template get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return {};
}

}  // namespace nimbrel::config
