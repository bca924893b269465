// Serving one embedded file the way browsers and caches expect.
#pragma once

#include <string_view>

#include "net/http.h"
#include "web/embedded_file.h"

namespace nimbrel::web {

// Content type for a file name, by its extension (case-insensitive):
// "index.html" → "text/html; charset=utf-8", "app.js" → "text/javascript;
// charset=utf-8"; unknown extensions give "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name);

// Answers `r` with `file`: Content-Type by extension, ETag, Last-Modified
// (when known), Accept-Ranges and Cache-Control (long-lived for the hashed
// names under "assets/", revalidate for everything else).
//
// Conditional requests: If-Match / If-Unmodified-Since that fail give 412;
// If-None-Match / If-Modified-Since that hold give 304 for GET and HEAD
// (412 for other methods, If-None-Match only). A single byte range on GET or
// HEAD gives 206 with Content-Range, honouring If-Range; a malformed range
// gives 416, one that starts past the end 416 with "Content-Range: bytes
// */size". Several ranges are ignored (the whole file, 200). HEAD answers
// carry the headers only.
void ServeFile(net::ResponseWriter& w, const net::Request& r, const EmbeddedFile& file);

}  // namespace nimbrel::web
