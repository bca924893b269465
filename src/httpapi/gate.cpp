#include "httpapi/gate.h"

#include <array>
#include <string_view>

#include "auth/service.h"
#include "httpapi/request.h"
#include "httpapi/respond.h"

namespace nimbrel::httpapi {
namespace {

// Paths that stay open: the health check and the log-in flow itself.
constexpr std::array<std::string_view, 6> kOpenPaths = {
    "/api/v1/health",      "/api/v1/auth/login",    "/api/v1/auth/logout",
    "/api/v1/auth/status", "/api/v1/auth/callback", "/api/v1/auth/exchange",
};

// Whether `token` names a live browser session, or the session store's
// error.
Result<bool> hasBrowserSession(const Dependencies& deps, const Context& ctx,
                               const std::string& token) {
  auto session = deps.Auth->CurrentBrowserSession(ctx, token);
  if (!session) return Fail(session.error());
  return session->valid;
}

}  // namespace

bool Dependencies::requiresBrowserSession(const std::string& path) const {
  // Without an authorization service, or in demo mode (no OAuth client
  // settings, so no login is possible), nothing is gated.
  if (!Auth || Auth->DemoMode()) return false;
  for (auto open : kOpenPaths) {
    if (path == open) return false;
  }
  return path.starts_with("/api/");
}

bool passBrowserSessionGate(net::ResponseWriter& w, net::Request& r, const Dependencies& deps) {
  if (!deps.requiresBrowserSession(r.path)) return true;
  auto session = hasBrowserSession(deps, r.ctx, browserSessionToken(r));
  if (!session) {
    respondError(w, 500, session.error().message());
    return false;
  }
  if (!*session) {
    respondError(w, 401, "not logged in");
    return false;
  }
  return true;
}

}  // namespace nimbrel::httpapi
