// Endpoints that browse and change the cloud drive through deps.Pan:
// listing and search (sorted and paged here), create folder, rename, move,
// copy and delete. Every one answers 503 "pan client is not configured"
// without a client and 502 with the client's message when it fails.
#pragma once

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Any method. Query "path" (default "/"), "sort", "order", "page",
// "page_size". 200 {"items", "meta", "path"}.
void handleFiles(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// Any method. Query "key", "sort", "order", "page", "page_size".
// 200 {"items", "meta"}.
void handleSearch(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"parent_path", "name"}: 201 {"status": "created"}.
void handleCreateFolder(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"path", "new_name"}: 200 {"status": "renamed"}.
void handleRename(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"path", "destination_path"} (both required; the destination is the
// receiving folder): 200 {"status": "moved"}.
void handleMove(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"path", "destination_path"}, as move: 200 {"status": "copied"}.
void handleCopy(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

// POST {"paths": [...], "path"}: deletes the listed paths, then "path", one
// at a time, stopping at the first failure (earlier deletions stay).
// 200 {"count", "status": "deleted"}.
void handleDelete(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

}  // namespace nimbrel::httpapi
