/*
 * Turns the command line into StartupOptions with CLI11 and applies them to a configuration.
 * applyStartupOptions rewrites the data paths and the listen address. splitListenAddr and
 * SplitHostPort take an address apart, so a lone --host or --port keeps the other half.
 */
#include "app/startup_options.h"

#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "base/path.h"
#include "base/strings.h"

namespace nimbrel::app {
namespace {

// Options are added in name order so that help lists them sorted.
void DefineOptions(CLI::App& cli, StartupOptions& o) {
  // With TakeLast a repeated option keeps its last value, so "--port 1 --port 2" gives "2".
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The default help flag is removed here and added again after --data, so that help still lists
  // options in name order.
  cli.set_help_flag();
  cli.add_option("--data", o.Data, "override data directory");
  cli.set_help_flag("--help", "help for nimbrel");
  cli.add_option("--host", o.Host, "override service listen host");
  cli.add_flag("--outlogin", o.OutLogin, "logout the current authorized user and exit");
  cli.add_option("--port", o.Port, "override service listen port");
  cli.add_flag("--version", o.Version, "print version and exit");
  // Words that are not options are ignored; unknown options are caught
  // below among the leftovers.
  cli.allow_extras();
}

// The first leftover word that looks like an option, as an error.
Status RejectUnknownOptions(const std::vector<std::string>& leftovers) {
  for (const std::string& word : leftovers) {
    // Everything after "--" counts as a plain word, so no further check is made.
    if (word == "--") return {};
    if (word.size() < 2 || word[0] != '-') continue;
    // For "--foo=bar" the error names "--foo". A single dash reports its first letter, so "-xv"
    // gives "unknown shorthand flag: 'x' in -xv".
    if (word[1] == '-') return Fail("unknown flag: " + word.substr(0, word.find('=')));
    return Fail(std::string("unknown shorthand flag: '") + word[1] + "' in " + word);
  }
  return {};
}

// Go-style host:port split; nullopt when `addr` is not of that form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t open_from = 0, close_from = 0;
  // A bracketed host must end right before the last colon and hold the only brackets: "[::1]:80"
  // splits, but "[::1]x:80" does not.
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = addr.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (addr.find('[', open_from) != std::string_view::npos) return std::nullopt;
  if (addr.find(']', close_from) != std::string_view::npos) return std::nullopt;
  return std::pair(std::string(host), std::string(addr.substr(colon + 1)));
}

}  // namespace

Result<StartupOptions> parseStartupArgs(const std::vector<std::string>& args) {
  StartupOptions options;
  CLI::App cli("", "nimbrel");
  DefineOptions(cli, options);
  // CLI11 takes the vector in reverse order and consumes it from the back, which is why the words
  // are reversed.
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11's order
  try {
    cli.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cerr << cli.help();
    return Fail("help requested");
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  // remaining() holds the extras that allow_extras let through; a plain word passes, while an
  // unknown option fails.
  if (auto st = RejectUnknownOptions(cli.remaining()); !st) return Fail(st.error());
  return options;
}

std::pair<std::string, config::App> startupConfigFromOptions(const StartupOptions& options) {
  config::App app = config::Default();
  applyStartupOptions(app, options);
  return {path::Join(app.DataDir, "config.yaml"), std::move(app)};
}

void applyStartupOptions(config::App& app, const StartupOptions& options) {
  // A --data value moves the download and share-temp directories along with it, overriding any
  // earlier values.
  if (const std::string data(strings::TrimSpace(options.Data)); !data.empty()) {
    app.DataDir = config::ExpandHomePath(data);
    app.DefaultDownloadDir = path::Join(app.DataDir, "downloads");
    app.ShareTempDir = path::Join(app.DataDir, "runtime", "share-temp");
  }

  std::string host(strings::TrimSpace(options.Host));
  std::string port(strings::TrimSpace(options.Port));
  // Leading colons are dropped, so "--port :8080" means "8080".
  port.erase(0, port.find_first_not_of(':'));
  if (host.empty() && port.empty()) return;

  auto [current_host, current_port] = splitListenAddr(app.ListenAddr);
  if (host.empty()) host = current_host;
  if (port.empty()) port = current_port;
  if (port.empty()) {
    app.ListenAddr = host;
  } else if (host.find(':') != std::string::npos) {
    app.ListenAddr = "[" + host + "]:" + port;
  } else {
    app.ListenAddr = host + ":" + port;
  }
}

std::pair<std::string, std::string> splitListenAddr(std::string_view addr) {
  if (auto split = SplitHostPort(addr)) return *std::move(split);
  if (addr.starts_with(':')) return {"", std::string(addr.substr(1))};
  // Anything else, such as a bare "localhost", is taken as a host with no port.
  return {std::string(strings::TrimSpace(addr)), ""};
}

}  // namespace nimbrel::app
