// The sources through which the cloud drive client reaches the
// authorization service: the access token of every cloud call and the NAS
// device id.
#pragma once

#include <memory>

#include "auth/service.h"
#include "pan/types.h"

namespace nimbrel::auth {

// The current session's access token, refreshed first when expired (see
// Service::CurrentSession). Errors: "not logged in" without a valid
// session; the session file's read or decoding error.
pan::AccessTokenSource NewAccessTokenSource(std::shared_ptr<Service> auth);

// The service's current device id, trimmed.
pan::DeviceIDSource NewDeviceIDSource(std::shared_ptr<Service> auth);

}  // namespace nimbrel::auth
