/*
 * Two stateless handler decorators: each either answers a request itself or passes it on unchanged
 * to the wrapped handler.
 */
#include "app/http_wrappers.h"

#include <utility>

namespace nimbrel::app {

net::Handler WithCORS(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    net::Headers& h = w.header();
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Headers", "Content-Type");
    h.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    // The headers are set before this check, so the 204 preflight answer carries them too.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

net::Handler WithViteProbeStub(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // Matches "/@vite" exactly or followed by a slash, so a path like "/@vitex" still goes to
    // next.
    if (r.path == "/@vite" || r.path.starts_with("/@vite/")) {
      w.header().Set("Content-Type", "application/javascript; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("// vite probe ignored in production\n");
      return;
    }
    next(w, r);
  };
}

}  // namespace nimbrel::app
