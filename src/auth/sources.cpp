/*
 * Wraps the authorization service in the two callbacks the cloud drive client calls; each lambda
 * shares ownership of the service and queries it anew on every call.
 */
#include "auth/sources.h"

#include <string>
#include <utility>

namespace nimbrel::auth {

pan::AccessTokenSource NewAccessTokenSource(std::shared_ptr<Service> auth) {
  return [auth = std::move(auth)](const Context& ctx) -> Result<std::string> {
    auto current = auth->CurrentSession(ctx);
    if (!current) return Fail(current.error());
    if (!current->valid) return Fail("not logged in");
    return current->session.AccessToken;
  };
}

pan::DeviceIDSource NewDeviceIDSource(std::shared_ptr<Service> auth) {
  return [auth = std::move(auth)] { return auth->DeviceID(); };
}

}  // namespace nimbrel::auth
