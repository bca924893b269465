// The web UI handler: serves the embedded single-page application for every
// path that no other handler claims (mounted at "/").
//
//   mux.Handle("/", web::NewHandler());
//
// By path:
//   /api/..., /@vite, /@vite/...     404 "404 page not found"
//   /, /index.html, any path whose   the embedded file ("/" is index.html;
//   last element has a "."           "/index.html" redirects to "/"), with
//                                    conditional and range requests; a
//                                    missing file is 404
//   anything else ("/files")         index.html as text/html, 200, so the
//                                    application's own routes survive a reload
// Without embedded files every request gets 503 "frontend assets not
// embedded"; without index.html the page paths get 503 "frontend index not
// found".
#pragma once

#include <span>

#include "net/http.h"
#include "web/embedded_file.h"

namespace nimbrel::web {

// The handler over the files laid into this executable (EmbeddedUIFiles()).
net::Handler NewHandler();

// The handler over an explicit tree. The records are copied; the bytes they
// view must outlive the handler.
net::Handler NewHandler(std::span<const EmbeddedFile> files);

}  // namespace nimbrel::web
