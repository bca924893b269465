/*
 * Normalizes remote drive paths: trims white space, adds a leading slash when one is missing and
 * cleans the result, so ".." cannot climb above the root.
 */
#include "httpapi/remote_path.h"

#include "base/path.h"
#include "base/strings.h"

namespace nimbrel::httpapi {

std::string normalizeRemotePath(std::string_view raw) {
  const std::string_view trimmed = strings::TrimSpace(raw);
  if (trimmed.empty()) return "";
  std::string absolute;
  absolute.reserve(trimmed.size() + 1);
  if (!trimmed.starts_with('/')) absolute.push_back('/');
  absolute.append(trimmed);
  return path::Clean(absolute);
}

}  // namespace nimbrel::httpapi
