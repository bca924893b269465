/*
 * Creates a uniquely named directory under the system temp path and removes it recursively on
 * destruction, ignoring errors; WriteFile and ReadFile take paths relative to it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nimbrel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl becomes the created path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = Sub(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // Opened with trunc, so an existing file is fully replaced.
  out << content;
}

std::string TempDir::ReadFile(const std::string& rel) const {
  std::ifstream in(Sub(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace nimbrel::testing
