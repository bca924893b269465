// The browser-session gate in front of the API endpoints.
#pragma once

#include "httpapi/router.h"
#include "net/http.h"

namespace nimbrel::httpapi {

// Lets a request through when its path needs no browser session
// (Dependencies::requiresBrowserSession) or when the token of its
// "nimbrel_session" cookie names a live browser session. Otherwise answers
// it and returns false: 500 with the session store's message when the
// lookup fails, 401 "not logged in" when there is no such session.
bool passBrowserSessionGate(net::ResponseWriter& w, net::Request& r, const Dependencies& deps);

}  // namespace nimbrel::httpapi
