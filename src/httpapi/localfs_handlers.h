// Endpoints that let the web UI browse the NAS's local storage and create
// directories there. Every path goes through deps.LocalFS (see
// local_path_guards.h); a listing entry is written as
//   {"path", "name", "is_dir", "size", "modified"}
// where "is_dir" and "size" describe the entry itself (a symbolic link is
// never a directory) and "modified" is in whole Unix seconds.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// GET: 200 {"configured_roots": every root, "items": the roots that exist
// as directories}. 503 without a resolver.
void handleLocalFSRoots(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// GET ?path=&files_only=1&dirs_only=1: 200 {"items", "path": real
// directory}, directories first, then by name in byte order. A blank path
// or "/" lists the roots instead (no resolver needed, filters ignored).
// 400 for a refused path or a file, 502 when the directory cannot be read,
// 503 without a resolver.
void handleLocalFSList(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"path"}: creates the directory and its missing parents (0755);
// an existing directory is success. 200 {"path": real path, "status":
// "created"}; 400 for a bad body or a refused path (no resolver included),
// 502 when creation fails.
void handleLocalFSCreateDirectory(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// Whether a listing of `parent` shows `child`: in the directory "/mnt"
// only entries on another device than "/mnt" itself (the mounted disks)
// are shown; every other directory shows everything.
bool shouldIncludeLocalEntry(std::string_view parent, const struct stat& parent_info,
                             const struct stat& child_info);

}  // namespace nimbrel::httpapi
