// Reverse proxy to the cloud site, mounted under the application prefix so
// that clients which can reach only the NAS can still call the site:
//
//   net::ServeMux mux;
//   auto proxy = app::NewSiteProxy("/app-nimbrel/api/v1/p", global::Hosts().site_url);
//   if (!proxy) ...;   // "invalid baidu proxy target: ..." and exit
//   mux.Handle("/app-nimbrel/api/v1/p", *proxy);
//   mux.Handle("/app-nimbrel/api/v1/p/", *proxy);
//
// A request for <prefix>/rest/2.0/xpan/file?x=1 goes to
// <site>/rest/2.0/xpan/file?x=1 (the bare prefix goes to "/"). The method,
// headers and body are forwarded, hop-by-hop headers are dropped both
// ways, the client's address is appended to X-Forwarded-For and Host is the
// site's. Answers of any status stream back as they arrive, uploads stream
// up the same way: neither is held whole in memory. When the site cannot
// be reached the failure is logged ("http: proxy error: ...") and the
// client gets 502 with an empty body. The handler keeps no state beyond a
// pool of idle connections to the site, and is safe for concurrent use.
#pragma once

#include <string>

#include "base/error.h"
#include "net/http.h"

namespace nimbrel::app {

// A proxy for `target_origin` ("https://pan.baidu.com", "http://127.0.0.1:8080")
// whose requests are rewritten by cutting `prefix` (trimmed of white space
// and trailing "/") off their decoded path. Fails when the origin does not
// parse.
Result<net::Handler> NewSiteProxy(std::string prefix, std::string target_origin);

}  // namespace nimbrel::app
