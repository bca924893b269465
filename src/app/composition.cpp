/*
 * Builds the one service handler: a path multiplexer holding whichever handlers are set, wrapped
 * first by the Vite probe stub and then by CORS.
 */
#include "app/composition.h"

#include <memory>
#include <string>

#include "app/http_wrappers.h"
#include "net/serve_mux.h"

namespace nimbrel::app {

net::Handler ComposeHandler(MountedHandlers handlers) {
  auto mux = std::make_shared<net::ServeMux>();
  if (handlers.api) mux->Handle("/api/", handlers.api);
  if (handlers.proxy) {
    mux->Handle(kProxyPrefix, handlers.proxy);
    // The proxy is registered both bare and with a trailing slash, so the prefix itself and every
    // path below it reach it.
    mux->Handle(std::string(kProxyPrefix) + "/", handlers.proxy);
  }
  if (handlers.web_ui) mux->Handle("/", handlers.web_ui);
  return WithCORS(WithViteProbeStub(
      [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); }));
}

}  // namespace nimbrel::app
