// FileStore: the session file "session.json" in the data directory.
//
// The file is written whole and atomically with owner-only permissions
// (0600). Every write of the file by this process (Save, Update) holds one
// process-wide lock, so two read-change-write steps never interleave and no
// browser token is lost to a concurrent login. Reads take no lock: a
// reader sees either the old file or the new one.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "auth/session.h"
#include "base/error.h"

namespace nimbrel::auth {

class FileStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // The stored session; the empty session when the file is missing. Errors:
  // the read error, or the decoding error of an invalid file.
  Result<Session> Load() const;

  // Replaces the stored session. Errors: the write error.
  Status Save(const Session& session) const;

  // One read-change-write of the file, serialised against every other write
  // of this process: loads the stored session, passes it to `change` and
  // stores what `change` returns. A load error, or an error from `change`,
  // is returned and leaves the file as it was. Returns the stored session.
  Result<Session> Update(const std::function<Result<Session>(Session stored)>& change) const;

 private:
  std::string path_;
};

}  // namespace nimbrel::auth
