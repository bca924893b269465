/*
 * Runs launcher mode. It finds "P2PClient.bin" beside the invocation path and picks the glibc
 * runtime directory from the environment or from beside the client. It checks both files with
 * stat, then execs the runtime's loader with the client as its program. The helpers only resolve
 * paths; RunP2PLauncher calls them in order and builds the argument vector.
 */
#include "app/p2p_launcher.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/path.h"
#include "base/strings.h"

extern char** environ;

namespace nimbrel::app {
namespace {

constexpr std::string_view kLauncherName = "P2PClient";
constexpr std::string_view kClientFile = "P2PClient.bin";
constexpr std::string_view kLoaderFile = "ld-linux-x86-64.so.2";

struct RuntimeConfig {
  std::string loader;
  std::string directory;
};

// `p` made absolute against the working directory, without resolving links.
Result<std::string> absolutePath(const std::string& p) {
  if (p.starts_with('/')) return path::Clean(p);
  // getcwd writes into a PATH_MAX buffer, so the string is then cut at the first NUL to its real
  // length.
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return Fail("getwd: " + ErrnoText(errno));
  }
  cwd.resize(cwd.find('\0'));
  return path::Join(cwd, p);
}

Status statPath(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  return {};
}

// The client beside the invocation path. A bare name is taken relative to
// the working directory, never looked up in $PATH.
Result<std::string> p2pClientBinPath(std::string_view invocation) {
  const std::string trimmed(strings::TrimSpace(invocation));
  if (trimmed.empty()) return Fail("missing P2PClient invocation path");
  auto absolute = absolutePath(trimmed);
  if (!absolute) return Fail(absolute.error());
  // For an invocation of /opt/sdk/bin/P2PClient this gives /opt/sdk/bin/P2PClient.bin.
  return path::Join(path::Dir(*absolute), kClientFile);
}

Result<RuntimeConfig> p2pClientRuntimeConfig(std::string_view invocation) {
  const char* env = std::getenv("BAIDU_NAS_GLIBC_DIR");
  // A directory from the environment is returned without a check. RunP2PLauncher stats its loader
  // afterwards, so a wrong value fails there instead of falling back to the glibc folder beside
  // the client.
  if (const std::string dir(strings::TrimSpace(env != nullptr ? env : "")); !dir.empty()) {
    return RuntimeConfig{path::Join(dir, kLoaderFile), dir};
  }
  if (auto client = p2pClientBinPath(invocation)) {
    // This is a folder named glibc next to the client's own directory, written as "<client
    // dir>/../glibc".
    const std::string dir = path::Join(path::Dir(*client), "..", "glibc");
    RuntimeConfig config{path::Join(dir, kLoaderFile), dir};
    // A missing client path or a failed stat falls through to the single error below.
    if (statPath(config.loader)) return config;
  }
  return Fail("missing isolated glibc runtime; set BAIDU_NAS_GLIBC_DIR or install ../glibc/" +
              std::string(kLoaderFile) + " next to the SDK");
}

}  // namespace

bool IsP2PClientInvocation(std::string_view invocation) {
  return path::Base(invocation) == kLauncherName;
}

Status RunP2PLauncher(const std::vector<std::string>& args) {
  const std::string invocation = args.empty() ? "" : args.front();
  auto client = p2pClientBinPath(invocation);
  if (!client) return Fail(client.error());
  if (auto st = statPath(*client); !st) {
    return Fail(st.error().Wrap("missing P2PClient binary " + *client));
  }
  auto runtime = p2pClientRuntimeConfig(invocation);
  if (!runtime) return Fail(runtime.error());
  if (auto st = statPath(runtime->loader); !st) {
    return Fail(st.error().Wrap("missing isolated glibc loader " + runtime->loader));
  }

  // The loader path becomes argv[0] and --library-path points it at the runtime directory. The
  // client path comes next, then every original word except the first.
  std::vector<std::string> words = {runtime->loader, "--library-path", runtime->directory, *client};
  if (!args.empty()) words.insert(words.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // word.data() yields writable pointers that stay valid while `words` lives, which covers the
  // execve call.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execve(runtime->loader.c_str(), argv.data(), environ);
  // This line is reached only when execve fails, and errno then holds the reason.
  return Fail(PathError("exec", runtime->loader, errno));
}

}  // namespace nimbrel::app
