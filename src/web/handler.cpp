/*
 * Routes every request that other handlers leave over to the embedded single-page application.
 * NewHandler indexes the embedded files by path into a map held by the returned closure. Each
 * request is then refused with 404 for API and dev-server paths, served as a file through
 * ServeFile (with redirects for index.html), or answered with index.html itself, so client-side
 * routes still load the page.
 */
#include "web/handler.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/query.h"
#include "web/static_file.h"

namespace nimbrel::web {
namespace {

constexpr std::string_view kIndexName = "index.html";

using FileTree = std::map<std::string_view, EmbeddedFile, std::less<>>;

void WritePlain(net::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// Paths that belong to the API and the development server, never to the page.
bool IsReservedPath(std::string_view p) {
  return p.starts_with("/api/") || p == "/@vite" || p.starts_with("/@vite/");
}

// Whether the last element of `p` names a file ("/assets/app.js", not
// "/files" nor "/a.b/c").
bool NamesFile(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  // A trailing slash leaves `last` empty, so "/docs/" names no file and falls through to the page.
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

// "/x/y/" with every element escaped for a Location header.
std::string EscapedDirectory(std::string_view dir) {
  // Rebuilds the directory element by element: "/a b/" gives "/" + PathEscape("a b") + "/". When
  // `dir` ends in a slash the loop stops with start equal to its size, so no empty element is
  // added.
  std::string out = "/";
  std::size_t start = 1;
  while (start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    out += query::PathEscape(dir.substr(start, end - start));
    out += '/';
    start = end + 1;
  }
  return out;
}

void ServeFromTree(const FileTree& tree, net::ResponseWriter& w, net::Request& r) {
  // A relative request path gets a leading slash before cleaning, so substr(1) below always drops
  // exactly one slash.
  const std::string clean = path::Clean(r.path.starts_with('/') ? r.path : "/" + r.path);
  if (clean.ends_with("/index.html")) {
    // The page lives at its directory: "/index.html" moves to "/".
    std::string location = EscapedDirectory(clean.substr(0, clean.size() - kIndexName.size()));
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.header().Set("Location", location);
    w.WriteHeader(301);
    return;
  }
  // Tree keys have no leading slash: "/" looks up "index.html", and "/assets/app.js" looks up
  // "assets/app.js".
  const std::string_view name =
      clean == "/" ? kIndexName : std::string_view(clean).substr(1);
  const auto file = tree.find(name);
  if (file == tree.end()) {
    net::NotFound(w, r);
    return;
  }
  ServeFile(w, r, file->second);
}

void ServeIndexPage(const FileTree& tree, net::ResponseWriter& w) {
  const auto index = tree.find(kIndexName);
  if (index == tree.end()) {
    // A missing index is 503, not 404, because every page route depends on it.
    WritePlain(w, 503, "frontend index not found\n");
    return;
  }
  // Unlike ServeFile, the page goes out whole with no ETag, no range handling and no-cache, so the
  // browser refetches it each time.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(index->second.content);
}

}  // namespace

net::Handler NewHandler(std::span<const EmbeddedFile> files) {
  // With nothing embedded, every path, reserved ones included, gets this 503.
  if (files.empty()) {
    return [](net::ResponseWriter& w, net::Request&) {
      WritePlain(w, 503, "frontend assets not embedded");
    };
  }
  auto tree = std::make_shared<FileTree>();
  // emplace keeps the first record when two records share a path.
  for (const EmbeddedFile& file : files) tree->emplace(file.path, file);
  // The map is filled once above and only read afterwards; all copies of the handler share it.
  return [tree](net::ResponseWriter& w, net::Request& r) {
    if (IsReservedPath(r.path)) {
      net::NotFound(w, r);
    } else if (r.path == "/" || r.path == "/index.html" || NamesFile(r.path)) {
      // "/index.html" reaches ServeFromTree only to be redirected to "/".
      ServeFromTree(*tree, w, r);
    } else {
      ServeIndexPage(*tree, w);
    }
  };
}

net::Handler NewHandler() { return NewHandler(EmbeddedUIFiles()); }

}  // namespace nimbrel::web
