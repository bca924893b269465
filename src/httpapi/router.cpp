#include "httpapi/router.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/auth_handlers.h"
#include "httpapi/endpoint.h"
#include "httpapi/files_handlers.h"
#include "httpapi/gate.h"
#include "httpapi/localfs_handlers.h"
#include "httpapi/respond.h"
#include "httpapi/user_handlers.h"
#include "net/serve_mux.h"

namespace nimbrel::httpapi {
namespace {

// Any method, no session needed: {"status": "ok"}.
void handleHealth(net::ResponseWriter& w, net::Request&, const Dependencies&) {
  respondJSON(w, 200, Json{{"status", "ok"}});
}

// Stands in for the endpoints of a service that is not part of this build
// yet: 503 "<service> is not configured".
EndpointHandler notConfigured(std::string service) {
  return [message = std::move(service) + " is not configured"](net::ResponseWriter& w, net::Request&,
                                                                 const Dependencies&) {
    respondError(w, 503, message);
  };
}

struct Route {
  std::string_view pattern;  // exact, or every path below it when ending in "/"
  EndpointHandler handler;
};

// Every API route. The wrapper, OPTIONS and the gate are the router's; a
// handler that takes only some methods answers the others with 405.
std::vector<Route> routeTable() {
  const EndpointHandler transfers = notConfigured("transfer service");
  const EndpointHandler share = notConfigured("share service");
  const EndpointHandler sync = notConfigured("sync service");
  return {
      {"/api/v1/health", handleHealth},
      {"/api/v1/auth/login", handleAuthLogin},
      {"/api/v1/auth/exchange", handleAuthExchange},
      {"/api/v1/auth/status", handleAuthStatus},
      {"/api/v1/auth/callback", handleAuthCallback},
      {"/api/v1/auth/logout", handleAuthLogout},
      {"/api/v1/user/profile", handleProfile},
      {"/api/v1/user/membership", handleMembership},
      {"/api/v1/user/uinfo", handleUserUInfo},
      {"/api/v1/localfs/list", handleLocalFSList},
      {"/api/v1/localfs/roots", handleLocalFSRoots},
      {"/api/v1/localfs/directory", handleLocalFSCreateDirectory},
      {"/api/v1/files", handleFiles},
      {"/api/v1/files/folder", handleCreateFolder},
      {"/api/v1/files/rename", handleRename},
      {"/api/v1/files/move", handleMove},
      {"/api/v1/files/copy", handleCopy},
      {"/api/v1/files/delete", handleDelete},
      {"/api/v1/files/search", handleSearch},
      {"/api/v1/upload", transfers},
      {"/api/v1/download", transfers},
      {"/api/v1/share/preview", share},
      {"/api/v1/share/save", share},
      {"/api/v1/transfers", transfers},
      {"/api/v1/transfers/start", transfers},
      {"/api/v1/transfers/pause", transfers},
      {"/api/v1/transfers/retry", transfers},
      {"/api/v1/transfers/cancel", transfers},
      {"/api/v1/transfers/delete", transfers},
      {"/api/v1/transfers/clear", transfers},
      {"/api/v1/sync/tasks", sync},
      {"/api/v1/sync/tasks/", sync},
  };
}

// The uniform wrapper: JSON content type, 204 for OPTIONS, the gate, then
// the endpoint.
net::Handler wrap(EndpointHandler handler, std::shared_ptr<const Dependencies> deps) {
  return [handler = std::move(handler), deps = std::move(deps)](net::ResponseWriter& w, net::Request& r) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    if (!passBrowserSessionGate(w, r, *deps)) return;
    handler(w, r, *deps);
  };
}

}  // namespace

net::Handler NewRouter(std::shared_ptr<const Dependencies> deps) {
  if (!deps) deps = std::make_shared<const Dependencies>();
  auto mux = std::make_shared<net::ServeMux>();
  for (auto& route : routeTable()) mux->Handle(std::string(route.pattern), wrap(std::move(route.handler), deps));
  return [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace nimbrel::httpapi
