/*
 * Lists local directories and creates new ones for the web UI. A requested path is first resolved
 * by the guards, then the directory is read with opendir and readdir. Each child is checked with
 * lstat, turned into a LocalEntry, filtered and sorted, and finally serialized by toJSON. The root
 * view instead comes from the resolver's visible roots, keeping only those that stat as
 * directories. Listing "/mnt" hides entries on the same device, so only the mounted disks show.
 */
#include "httpapi/localfs_handlers.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpapi/local_path_guards.h"
#include "httpapi/request.h"
#include "httpapi/respond.h"
#include "localfs/resolver.h"

namespace nimbrel::httpapi {
namespace {

// One listing row. size and modified are copied from stat fields, and modified keeps only whole
// seconds.
struct LocalEntry {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};

OrderedJson toJSON(const std::vector<LocalEntry>& entries) {
  OrderedJson items = OrderedJson::array();
  for (const auto& e : entries) {
    items.push_back(OrderedJson{{"path", e.path},
                                {"name", e.name},
                                {"is_dir", e.is_dir},
                                {"size", e.size},
                                {"modified", e.modified}});
  }
  return items;
}

// The roots that exist as directories now, by path.
std::vector<LocalEntry> allowedLocalRoots(const Dependencies& deps) {
  std::vector<LocalEntry> roots;
  if (!deps.LocalFS) return roots;
  for (auto& root : deps.LocalFS->VisibleRoots()) {
    struct stat st;
    // A root that is missing or is not a directory is dropped without error. This is stat, not
    // lstat, so a root that is a link to a directory is kept.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string name = path::Base(root);
    roots.push_back({std::move(root), std::move(name), true, 0, st.st_mtim.tv_sec});
  }
  // Stable sort on the path member, so the answer does not follow the resolver's order; equal
  // paths keep their original order.
  std::ranges::stable_sort(roots, {}, &LocalEntry::path);
  return roots;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Names in `dir`, without "." and "..".
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  // DirCloser closes the handle on every return, the error returns included.
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // let the check after the loop tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail(PathError("readdirent", dir, errno));
  return names;
}

}  // namespace

bool shouldIncludeLocalEntry(std::string_view parent, const struct stat& parent_info,
                             const struct stat& child_info) {
  // Only the default root is filtered. The parent is cleaned first, so "/mnt/" is filtered too.
  if (path::Clean(parent) != localfs::kDefaultRoot) return true;
  // A mounted disk has its own st_dev. A child with the root's device is a plain entry on the
  // root's own filesystem and is hidden.
  return child_info.st_dev != parent_info.st_dev;
}

void handleLocalFSRoots(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "GET")) return;
  if (!deps.LocalFS) return respondError(w, 503, kLocalFSNotConfigured);
  respondJSON(w, 200,
              OrderedJson{{"configured_roots", deps.LocalFS->roots()},
                          {"items", toJSON(allowedLocalRoots(deps))}});
}

void handleLocalFSList(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "GET")) return;
  const std::string requested(strings::TrimSpace(r.QueryValue("path")));
  const bool files_only = r.QueryValue("files_only") == "1";
  const bool dirs_only = r.QueryValue("dirs_only") == "1";
  // The roots view is answered before the resolver check, so with no resolver it still answers 200
  // with an empty item list.
  if (requested.empty() || requested == "/") {
    return respondJSON(w, 200, OrderedJson{{"items", toJSON(allowedLocalRoots(deps))}, {"path", "/"}});
  }
  if (!deps.LocalFS) return respondError(w, 503, kLocalFSNotConfigured);

  auto dir = guardLocalPathForRead(deps, requested);
  if (respondPathError(w, dir)) return;
  struct stat dir_info;
  // Stats the resolved path again, both to refuse a file and to get the device number the /mnt
  // filter needs.
  if (::stat(dir->c_str(), &dir_info) != 0) {
    return respondError(w, 400, PathError("stat", *dir, errno).message());
  }
  if (!S_ISDIR(dir_info.st_mode)) return respondError(w, 400, "path must be a directory");
  auto names = readDirNames(*dir);
  if (!names) return respondError(w, 502, names.error().message());

  std::vector<LocalEntry> entries;
  for (auto& name : *names) {
    std::string child = path::Join(*dir, name);
    struct stat info;
    // lstat lists a symbolic link as itself. An entry that vanishes between readdir and lstat is
    // skipped silently.
    if (::lstat(child.c_str(), &info) != 0) continue;
    const bool is_dir = S_ISDIR(info.st_mode);
    // With files_only=1 every directory is skipped; with both flags set, every entry is skipped.
    if ((files_only && is_dir) || (dirs_only && !is_dir)) continue;
    if (!shouldIncludeLocalEntry(*dir, dir_info, info)) continue;
    entries.push_back({std::move(child), std::move(name), is_dir, info.st_size, info.st_mtim.tv_sec});
  }
  // When the kinds differ, returning a.is_dir puts directories first. Names then compare bytewise,
  // so "B" sorts before "a".
  std::ranges::stable_sort(entries, [](const LocalEntry& a, const LocalEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  respondJSON(w, 200, OrderedJson{{"items", toJSON(entries)}, {"path", *dir}});
}

void handleLocalFSCreateDirectory(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  std::string requested;
  BodyDecoder body(r);
  body.Field("path", requested);
  if (body.RespondIfFailed(w)) return;

  auto target = guardLocalPathForWrite(deps, requested);
  if (respondPathError(w, target)) return;
  // MkdirAll also creates missing parents. The answer reports the resolved path, not the text that
  // was received.
  if (auto made = MkdirAll(*target, 0755); !made) return respondError(w, 502, made.error().message());
  respondJSON(w, 200, OrderedJson{{"path", *target}, {"status", "created"}});
}

}  // namespace nimbrel::httpapi
