// Errors of file system calls, worded the way the service reports them.
#pragma once

#include <string_view>

#include "base/error.h"

namespace nimbrel {

// The lower-case system text of `err` (an errno value):
// ENOENT gives "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>", as in "open data/config.yaml: permission
// denied". ENOENT gives Error::Kind::kNotFound, anything else kGeneric.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace nimbrel
