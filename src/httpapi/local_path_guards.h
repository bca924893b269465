// Checks for local paths that arrive in API requests (upload sources,
// download targets, sync folders, new directories). Every one goes through
// the resolver of deps.LocalFS; handlers then work only on the path these
// return, never on the text they received.
//
//   auto target = guardLocalPathForWrite(deps, body_target);
//   if (respondPathError(w, target)) return;
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpapi/router.h"

namespace nimbrel::httpapi {

// The message of both guards when deps.LocalFS is absent.
inline constexpr std::string_view kLocalFSNotConfigured = "local filesystem resolver is not configured";

// A path that must exist: the resolver's real path, or its refusal
// ("path is not allowed", "stat <path>: no such file or directory", ...).
Result<std::string> guardLocalPathForRead(const Dependencies& deps, std::string_view path);

// A path that may not exist yet (a target to create or write).
Result<std::string> guardLocalPathForWrite(const Dependencies& deps, std::string_view path);

// Refuses a download target that is "/mnt" itself (after trimming and
// lexical cleaning): "target_path must be a mounted storage directory under
// /mnt". Anything else passes, the empty text included (the write guard
// refuses that one).
Status rejectMntDownloadTarget(std::string_view path);

}  // namespace nimbrel::httpapi
