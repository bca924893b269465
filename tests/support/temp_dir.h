// A temporary directory that is removed with everything in it when the
// object goes out of scope.
#pragma once

#include <string>

namespace nimbrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` to Sub(rel), creating parent directories.
  void WriteFile(const std::string& rel, const std::string& content) const;
  // Reads Sub(rel); "" when it cannot be read.
  std::string ReadFile(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace nimbrel::testing
