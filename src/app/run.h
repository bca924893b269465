// The service's startup: command line, configuration, services, listener.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::app {

// Runs the service with the words after the program's path.
//
// --version prints the version and returns at once, touching no file.
// Otherwise loads (creating if missing) the data directory's "config.yaml",
// applies the command line and BAIDU_NAS_USB_PATH, and creates the data
// directories. --outlogin then empties "session.json", prints "logged out
// current authorized user" and returns. Otherwise builds every service once,
// logs "nimbrel listening on <addr>" and serves until the listener fails.
//
// Errors: bad options or a help request, an unreadable or invalid
// "config.yaml", a data directory that cannot be created, a session file
// that cannot be written, a listen address that cannot be bound.
Status run(const std::vector<std::string>& args);

}  // namespace nimbrel::app
