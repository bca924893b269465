// The outermost layers of the service's HTTP handler.
#pragma once

#include "net/http.h"

namespace nimbrel::app {

// Sets "Access-Control-Allow-Origin: *", "Access-Control-Allow-Headers:
// Content-Type" and "Access-Control-Allow-Methods:
// GET,POST,PUT,DELETE,OPTIONS" on every response. An OPTIONS request, on
// any path, is answered 204 with no body and goes no further.
net::Handler WithCORS(net::Handler next);

// Answers "/@vite" and every path below it (the probes of a development
// server that a cached page may still send) with a 200 JavaScript comment,
// so they never reach `next`.
net::Handler WithViteProbeStub(net::Handler next);

}  // namespace nimbrel::app
