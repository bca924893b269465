// The shape every API endpoint handler has.
#pragma once

#include <functional>

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Handles one request with the services of `deps`; writes its own status
// and body. Runs after the router's wrapper and gate.
using EndpointHandler = std::function<void(net::ResponseWriter&, net::Request&, const Dependencies&)>;

}  // namespace nimbrel::httpapi
