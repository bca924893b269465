/*
 * Chooses a data file's permission bits from its base name and writes files atomically after
 * creating any missing parent directories; a directory error stops the write.
 */
#include "config/json_file.h"

#include "base/path.h"

namespace nimbrel::config::internal {

mode_t JSONFileMode(std::string_view path) {
  return path::Base(path) == "session.json" ? kSecretFileMode : kDataFileMode;
}

Status WriteDataFile(const std::string& path, std::string_view text, mode_t mode) {
  if (auto st = MkdirAll(path::Dir(path), kDataDirMode); !st) return st;
  return WriteFileAtomic(path, text, mode);
}

}  // namespace nimbrel::config::internal
