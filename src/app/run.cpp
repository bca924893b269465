/*
 * Drives the service's start. It parses the command line, loads and adjusts the configuration and
 * builds the authorization service. It then either logs out and returns, or wires the API, proxy
 * and web UI into one listener and serves. Each early return skips every later step, so neither
 * --version nor --outlogin ever opens a listener.
 */
#include "app/run.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/composition.h"
#include "app/site_proxy.h"
#include "app/startup_options.h"
#include "auth/service.h"
#include "auth/session.h"
#include "auth/sources.h"
#include "base/log.h"
#include "base/path.h"
#include "config/config.h"
#include "global/global.h"
#include "httpapi/router.h"
#include "localfs/resolver.h"
#include "net/server.h"
#include "pan/baidu_client.h"
#include "pan/mock_client.h"
#include "web/handler.h"

namespace nimbrel::app {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give the empty string.
  return v == nullptr ? std::string() : std::string(v);
}

// Ends every browser's access: the stored session becomes the empty one.
// Configuration, device id and transfer tasks stay as they are.
Status logOut(const auth::Service& auth) {
  if (auto st = auth.store().Save(auth::Session{}); !st) return st;
  std::cout << "logged out current authorized user\n" << std::flush;
  return {};
}

// The cloud drive client: the demo drive without OAuth client settings,
// else the real client, which takes every access token and the device id
// from the authorization service.
std::shared_ptr<pan::Client> newCloudClient(const config::App& app,
                                            const std::shared_ptr<auth::Service>& auth) {
  if (app.OAuth.ClientID.empty() || app.OAuth.ClientSecret.empty()) return pan::NewDemoClient();
  return pan::NewBaiduClient(auth::NewAccessTokenSource(auth), auth::NewDeviceIDSource(auth));
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  auto options = parseStartupArgs(args);
  if (!options) return Fail(options.error());
  if (options->Version) {
    std::cout << global::VERSION() << "\n" << std::flush;
    return {};
  }

  // The config path comes from defaults plus options alone, so --data changes where config.yaml is
  // looked for before the file is read.
  const std::string config_path = startupConfigFromOptions(*options).first;
  auto loaded = config::Load(config_path);
  if (!loaded) return Fail(loaded.error());
  config::App app = *std::move(loaded);
  // The options are applied again after loading, so the command line overrides values read from
  // config.yaml.
  applyStartupOptions(app, *options);
  config::ApplyNASUSBPath(app, Env("BAIDU_NAS_USB_PATH"));
  if (auto st = config::EnsureDataDirs(app.DataDir); !st) return st;

  auto auth = auth::NewService(app.OAuth, path::Join(app.DataDir, "session.json"));
  // Logging out needs only the session store, so it happens before any client, proxy or listener
  // is built.
  if (options->OutLogin) return logOut(*auth);

  auto deps = std::make_shared<httpapi::Dependencies>();
  deps->Auth = auth;
  deps->Pan = newCloudClient(app, auth);
  deps->LocalFS = localfs::NewResolver(app.LocalFSRoots);
  deps->AppName = app.OAuth.AppName;
  deps->ConfigPath = config_path;

  // The proxy target is the global site host, not a configuration value; an origin that does not
  // parse stops startup.
  auto proxy = NewSiteProxy(kProxyPrefix, global::Hosts().site_url);
  if (!proxy) return Fail(proxy.error().Wrap("invalid baidu proxy target"));

  net::Server server(ComposeHandler({
      .api = httpapi::NewRouter(deps),
      .proxy = *std::move(proxy),
      .web_ui = web::NewHandler(),
  }));
  if (auto st = server.Listen(app.ListenAddr); !st) return st;
  log::Printf("nimbrel listening on {}", app.ListenAddr);
  return server.Serve();
}

}  // namespace nimbrel::app
