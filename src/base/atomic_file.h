// Whole-file replacement that a crash cannot leave half-written.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace nimbrel {

// Writes `data` to a temporary file in the same directory as `path`, syncs
// it, gives it the permission bits `mode` and renames it over `path`. The
// parent directory must exist. On failure the old file is untouched and the
// temporary file is removed. The error names the step and the path, as in
// "open data/config.yaml: permission denied" (see os_error.h).
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads a whole file. A missing file fails with Error::Kind::kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Creates a directory and all missing ancestors with permission bits `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace nimbrel
