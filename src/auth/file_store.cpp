/*
 * Keeps the session in a JSON file read and written through config's LoadJSON and SaveJSON. Save
 * and Update both take one function-local static mutex, so within the process no write runs inside
 * another's read-change-write. Load takes no lock.
 */
#include "auth/file_store.h"

#include <mutex>

#include "config/json_file.h"

namespace nimbrel::auth {
namespace {

// Serialises every write of a session file in the process.
std::mutex& WriteLock() {
  // This single mutex is shared by every FileStore, whatever its path.
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<Session> FileStore::Load() const {
  Json json;
  if (auto st = config::LoadJSON(path_, &json); !st) return Fail(st.error());
  if (json.is_null()) return Session{};  // no file
  return SessionFromJSON(json);
}

Status FileStore::Save(const Session& session) const {
  std::lock_guard lock(WriteLock());
  return config::SaveJSON(path_, ToJSON(session), config::kSecretFileMode);
}

Result<Session> FileStore::Update(
    const std::function<Result<Session>(Session stored)>& change) const {
  std::lock_guard lock(WriteLock());
  // Load takes no lock, so calling it while holding WriteLock cannot deadlock.
  auto stored = Load();
  if (!stored) return Fail(stored.error());
  auto next = change(std::move(*stored));
  if (!next) return Fail(next.error());
  if (auto st = config::SaveJSON(path_, ToJSON(*next), config::kSecretFileMode); !st) {
    return Fail(st.error());
  }
  return next;
}

}  // namespace nimbrel::auth
