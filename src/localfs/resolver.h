// Confinement of local paths to the allowed storage roots.
//
// Every local path that reaches the service from the browser passes through
// Resolve() before anything touches it, and callers work only on the path it
// returns:
//
//   auto real = resolver->Resolve(request_path, /*must_exist=*/true);
//   if (!real) return respondPathError(w, real.error());
//   ListDirectory(*real);
//
// A Resolver is immutable after construction and shared by all request
// threads without locking. Nothing is cached: every call looks at the file
// system afresh, so disks mounted or removed later are seen at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::localfs {

// The root used when no configured root is usable.
inline constexpr std::string_view kDefaultRoot = "/mnt";

class Resolver {
 public:
  // Keeps every entry that, trimmed, is an absolute path; each is lexically
  // cleaned, duplicates are dropped and the list is sorted by byte order.
  // Roots need not exist. With nothing usable the roots are {"/mnt"}.
  explicit Resolver(const std::vector<std::string>& configured_roots);

  // Every root, in order, whether it exists or not. Never empty.
  const std::vector<std::string>& roots() const { return roots_; }

  // The roots that currently exist and are directories (following symbolic
  // links), in order.
  std::vector<std::string> VisibleRoots() const;

  // Validates `path` and returns the real path the service will touch:
  // white space trimmed, lexically cleaned (so ".." can never climb out of
  // a root), every symbolic link evaluated. Components that do not exist
  // yet are kept as given below their nearest existing ancestor, so targets
  // of downloads and new directories resolve too.
  //
  // The real path must lie within a root, or within the real location of a
  // root that is itself a symbolic link; a link below a root that leads
  // elsewhere is refused, dangling ones included. A root of "/" admits
  // every path.
  //
  // Errors: "path is required" (blank), "path must be absolute",
  // "path is not allowed"; a file-system error while evaluating links
  // ("lstat /mnt/a: permission denied", "... not a directory",
  // "... too many levels of symbolic links"); with `must_exist`, the status
  // query's error for the real path ("stat /mnt/sda1/x: no such file or
  // directory", kind kNotFound).
  Result<std::string> Resolve(std::string_view path, bool must_exist) const;

 private:
  std::vector<std::string> roots_;
};

// Builds the shared resolver handed to the HTTP API; never fails.
std::shared_ptr<Resolver> NewResolver(const std::vector<std::string>& configured_roots);

}  // namespace nimbrel::localfs
