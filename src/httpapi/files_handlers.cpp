#include "httpapi/files_handlers.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "httpapi/request.h"
#include "httpapi/respond.h"
#include "pan/types.h"

namespace nimbrel::httpapi {
namespace {

constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 200;

// How a list is sorted: "name", "size" or "modified", ascending or not.
struct Ordering {
  std::string sort;
  std::string order;
  bool descending() const { return order == "desc"; }
};

// The paging record of a list answer.
struct ListMeta {
  std::int64_t Page = 1;
  std::int64_t PageSize = kDefaultPageSize;
  std::int64_t Total = 0;
  Ordering ordering;
};

void writeListMeta(JsonWriter& out, const ListMeta& meta) {
  out.BeginObject()
      .Key("page").Value(meta.Page)
      .Key("page_size").Value(meta.PageSize)
      .Key("total").Value(meta.Total)
      .Key("sort").Value(meta.ordering.sort)
      .Key("order").Value(meta.ordering.order)
      .EndObject();
}

// "sort" and "order" from the query, trimmed; unknown values fall back to
// "name" and "asc".
Ordering readOrdering(const net::Request& r) {
  const std::string sort_param = r.QueryValue("sort");
  const std::string order_param = r.QueryValue("order");
  const std::string_view sort = strings::TrimSpace(sort_param);
  const bool known = sort == "name" || sort == "size" || sort == "modified";
  return {.sort = known ? std::string(sort) : "name",
          .order = strings::TrimSpace(order_param) == "desc" ? "desc" : "asc"};
}

// Folders first in either order; then size or modification time when that
// is the sort key and they differ; then names byte by byte.
class ComesBefore {
 public:
  explicit ComesBefore(const Ordering& ordering)
      : by_size_(ordering.sort == "size"), by_modified_(ordering.sort == "modified"),
        desc_(ordering.descending()) {}

  bool operator()(const pan::FileEntry* a, const pan::FileEntry* b) const {
    if (a->IsDir != b->IsDir) return a->IsDir;
    if (by_size_ && a->Size != b->Size) return before(a->Size, b->Size);
    if (by_modified_ && a->Modified != b->Modified) return before(a->Modified, b->Modified);
    return before(a->Name, b->Name);
  }

 private:
  template <typename T>
  bool before(const T& x, const T& y) const { return desc_ ? y < x : x < y; }

  bool by_size_, by_modified_, desc_;
};

// Sorts `entries` as the query asks and answers the requested page, with
// "path" set to `folder` when given. Only pointers are sorted; the page is
// written straight into the answer's text.
void respondFileList(net::ResponseWriter& w, const net::Request& r, const std::vector<pan::FileEntry>& entries,
                     const std::optional<std::string>& folder) {
  ListMeta meta{.ordering = readOrdering(r)};
  std::vector<const pan::FileEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::ranges::stable_sort(sorted, ComesBefore(meta.ordering));

  meta.Page = std::max<std::int64_t>(parseIntParam(r, "page", 1), 1);
  meta.PageSize = parseIntParam(r, "page_size", kDefaultPageSize);
  if (meta.PageSize < 1) meta.PageSize = kDefaultPageSize;
  if (meta.PageSize > kMaxPageSize) meta.PageSize = kMaxPageSize;
  meta.Total = static_cast<std::int64_t>(entries.size());

  // Pages that start past the end are empty; comparing page numbers first
  // keeps a huge page from overflowing the start position.
  std::int64_t start = 0, end = 0;
  const std::int64_t pages = (meta.Total + meta.PageSize - 1) / meta.PageSize;
  if (meta.Page - 1 < pages) {
    start = (meta.Page - 1) * meta.PageSize;
    end = std::min(start + meta.PageSize, meta.Total);
  }

  constexpr std::size_t kBytesPerEntry = 128;  // a guess that avoids most regrowth
  JsonWriter out(256 + static_cast<std::size_t>(end - start) * kBytesPerEntry);
  out.BeginObject().Key("items").BeginArray();  // keys in sorted order
  for (std::int64_t i = start; i < end; ++i) pan::WriteFileEntry(out, *sorted[i]);
  out.EndArray().Key("meta");
  writeListMeta(out, meta);
  if (folder) out.Key("path").Value(*folder);
  out.EndObject();
  w.WriteHeader(200);
  (void)w.Write(std::move(out).Finish());
}

// The drive client, or nullptr after answering 503.
pan::Client* panClient(net::ResponseWriter& w, const Dependencies& deps) {
  if (!deps.Pan) respondError(w, 503, "pan client is not configured");
  return deps.Pan.get();
}

// Answers a finished change: 502 with the client's message, or `status`
// with {"status": done}.
void respondChange(net::ResponseWriter& w, const Status& result, int status, std::string_view done) {
  if (!result) {
    respondError(w, 502, result.error().message());
    return;
  }
  respondJSON(w, status, Json{{"status", done}});
}

struct SourceAndDestination {
  std::string source;
  std::string destination;
};

// Decodes a move or copy body; answers and returns nothing when it is bad
// or either path is blank.
std::optional<SourceAndDestination> readSourceAndDestination(net::ResponseWriter& w, net::Request& r) {
  SourceAndDestination paths;
  BodyDecoder body(r);
  body.Field("path", paths.source).Field("destination_path", paths.destination);
  if (body.RespondIfFailed(w)) return std::nullopt;
  if (strings::TrimSpace(paths.source).empty() || strings::TrimSpace(paths.destination).empty()) {
    respondError(w, 400, "path and destination_path are required");
    return std::nullopt;
  }
  return paths;
}

}  // namespace

void handleFiles(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  std::string folder = r.QueryValue("path");
  if (folder.empty()) folder.push_back('/');  // not = "/": GCC 12 warns falsely (-Wrestrict)
  auto entries = client->ListFiles(r.ctx, folder);
  if (!entries) {
    respondError(w, 502, entries.error().message());
    return;
  }
  respondFileList(w, r, *entries, folder);
}

void handleSearch(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  auto entries = client->SearchFiles(r.ctx, r.QueryValue("key"));
  if (!entries) {
    respondError(w, 502, entries.error().message());
    return;
  }
  respondFileList(w, r, *entries, std::nullopt);
}

void handleCreateFolder(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  std::string parent, name;
  BodyDecoder body(r);
  body.Field("parent_path", parent).Field("name", name);
  if (body.RespondIfFailed(w)) return;
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  respondChange(w, client->CreateFolder(r.ctx, parent, name), 201, "created");
}

void handleRename(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  std::string path, new_name;
  BodyDecoder body(r);
  body.Field("path", path).Field("new_name", new_name);
  if (body.RespondIfFailed(w)) return;
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  respondChange(w, client->Rename(r.ctx, path, new_name), 200, "renamed");
}

void handleMove(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  auto paths = readSourceAndDestination(w, r);
  if (!paths) return;
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  respondChange(w, client->Move(r.ctx, paths->source, paths->destination), 200, "moved");
}

void handleCopy(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  auto paths = readSourceAndDestination(w, r);
  if (!paths) return;
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  respondChange(w, client->Copy(r.ctx, paths->source, paths->destination), 200, "copied");
}

void handleDelete(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!requireMethod(w, r, "POST")) return;
  std::vector<std::string> paths;
  std::string path;
  BodyDecoder body(r);
  body.Field("paths", paths).Field("path", path);
  if (body.RespondIfFailed(w)) return;
  if (!path.empty()) paths.push_back(path);
  if (paths.empty()) {
    respondError(w, 400, "path is required");
    return;
  }
  pan::Client* client = panClient(w, deps);
  if (!client) return;
  for (const auto& target : paths) {
    if (auto st = client->Delete(r.ctx, target); !st) {
      respondError(w, 502, st.error().message());
      return;
    }
  }
  respondJSON(w, 200, Json{{"count", paths.size()}, {"status", "deleted"}});
}

}  // namespace nimbrel::httpapi
