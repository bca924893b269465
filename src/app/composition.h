// How the service's handlers share its one HTTP listener.
//
//   CORS wrapper  ->  "/@vite" probe stub  ->  path multiplexer:
//     "/api/"                       the JSON API router
//     "/app-nimbrel/api/v1/p"       the cloud-site proxy (and every path below)
//     "/"                           the web UI
//
// The most specific pattern wins.
#pragma once

#include "net/http.h"

namespace nimbrel::app {

// Path prefix of the cloud-site reverse proxy.
inline constexpr char kProxyPrefix[] = "/app-nimbrel/api/v1/p";

// The handlers to mount; an empty one is not mounted (its paths fall
// through to a less specific pattern, or to the plain 404).
struct MountedHandlers {
  net::Handler api;
  net::Handler proxy;
  net::Handler web_ui;
};

// The service's whole handler.
net::Handler ComposeHandler(MountedHandlers handlers);

}  // namespace nimbrel::app
