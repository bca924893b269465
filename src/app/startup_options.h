// The command line of the service and how it changes the configuration.
//
// Options are long only ("--host 127.0.0.1" or "--host=127.0.0.1") and may
// appear anywhere among other words; words that are not options are
// ignored. Help lists them sorted by name:
//
//   --data      override data directory
//   --host      override service listen host
//   --outlogin  logout the current authorized user and exit
//   --port      override service listen port
//   --version   print version and exit
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::app {

struct StartupOptions {
  bool OutLogin = false;  // --outlogin
  bool Version = false;   // --version
  std::string Host{};     // --host
  std::string Port{};     // --port
  std::string Data{};     // --data
};

// Parses the words after the program's path. Nothing is printed, except the
// option list (to standard error) when help is asked for. Errors: an option
// that is not defined ("unknown flag: --x"), a missing value, a help request
// ("help requested").
Result<StartupOptions> parseStartupArgs(const std::vector<std::string>& args);

// The path of "config.yaml" and the default record with the options
// applied: the record's data directory joined with "config.yaml".
std::pair<std::string, config::App> startupConfigFromOptions(const StartupOptions& options);

// Applies --data (data, download and share scratch directories, with "~"
// expanded), --host and --port (the listen address; a port's leading ":"
// are dropped, an IPv6 host is bracketed) to `app`. Blank options change
// nothing.
void applyStartupOptions(config::App& app, const StartupOptions& options);

// Splits "host:port" ("[::1]:80", ":80"). An address without a port gives
// the trimmed address and an empty port; one that cannot be split but
// starts with ":" gives an empty host and the rest as the port.
std::pair<std::string, std::string> splitListenAddr(std::string_view addr);

}  // namespace nimbrel::app
