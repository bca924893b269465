// The JSON API under "/api/": route table, the uniform wrapper (JSON content
// type, OPTIONS answer, browser-session gate) and the services handlers use.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"
#include "pan/client.h"

namespace nimbrel {
namespace auth { class Service; }
namespace share { class Service; }
namespace transfer { class Service; }
namespace sync { class Service; }
namespace localfs { class Resolver; }
}  // namespace nimbrel

namespace nimbrel::httpapi {

// Services every handler receives; filled once at startup. A null service
// is one that is not configured: handlers that need it answer 503.
struct Dependencies {
  std::shared_ptr<auth::Service> Auth;
  std::shared_ptr<pan::Client> Pan;
  std::shared_ptr<share::Service> Share;
  std::shared_ptr<transfer::Service> Transfers;
  std::shared_ptr<sync::Service> Sync;
  std::shared_ptr<localfs::Resolver> LocalFS;
  std::string AppName;
  std::string ConfigPath;

  // Whether a request for `path` must carry a valid browser session: never
  // without an authorization service; never for health and the auth
  // endpoints; otherwise for every path under "/api/".
  bool requiresBrowserSession(const std::string& path) const;
};

// The handler for everything under "/api/".
net::Handler NewRouter(std::shared_ptr<const Dependencies> deps);

}  // namespace nimbrel::httpapi
