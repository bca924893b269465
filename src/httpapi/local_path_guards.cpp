/*
 * Wraps the resolver in deps.LocalFS into a read check and a write check, and adds one refusal for
 * download targets that are the bare /mnt directory.
 */
#include "httpapi/local_path_guards.h"

#include "base/path.h"
#include "base/strings.h"
#include "localfs/resolver.h"

namespace nimbrel::httpapi {
namespace {

// Both guards come through here. A missing resolver fails before any lookup, and must_exist tells
// the resolver whether a path that does not exist yet is acceptable.
Result<std::string> guard(const Dependencies& deps, std::string_view path, bool must_exist) {
  if (!deps.LocalFS) return Fail(std::string(kLocalFSNotConfigured));
  return deps.LocalFS->Resolve(path, must_exist);
}

}  // namespace

Result<std::string> guardLocalPathForRead(const Dependencies& deps, std::string_view path) {
  return guard(deps, path, /*must_exist=*/true);
}

Result<std::string> guardLocalPathForWrite(const Dependencies& deps, std::string_view path) {
  return guard(deps, path, /*must_exist=*/false);
}

Status rejectMntDownloadTarget(std::string_view path) {
  path = strings::TrimSpace(path);
  // Lexical cleaning makes "/mnt/", "/mnt/." and "/mnt/x/.." all equal "/mnt". A path that is
  // empty after trimming skips the check.
  if (!path.empty() && path::Clean(path) == "/mnt") {
    return Fail("target_path must be a mounted storage directory under /mnt");
  }
  return {};
}

}  // namespace nimbrel::httpapi
