// The built nimbrel executable as a child process, for black-box tests.
//
//   TempDir data;
//   auto svc = ServiceProcess::Start(NIMBREL_BINARY, {.data_dir = data.path()});
//   ASSERT_TRUE(svc) << svc.error().message();
//   auto res = Fetch("GET", (*svc)->URL("/api/v1/health"));
//
// The service listens on 127.0.0.1 and a free port; its standard error is
// captured. It is killed when the object goes away (and when the test
// process dies).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"

namespace nimbrel::testing {

// Changes to the test's environment for the child: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ServiceOptions {
  std::string data_dir{};  // passed as --data
  // After --data, --host and --port (so they may override them); "{port}"
  // in a word is replaced with the chosen port.
  std::vector<std::string> extra_args{};
  EnvChanges env{};
};

class ServiceProcess {
 public:
  // Starts `binary --data <data_dir> --host 127.0.0.1 --port <free>
  // extra_args...` and waits until GET /api/v1/health answers 200. Errors:
  // the process could not start, exited early, or did not answer within
  // 15 seconds; the message holds its standard error.
  static Result<std::unique_ptr<ServiceProcess>> Start(const std::string& binary,
                                                       ServiceOptions options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string URL(const std::string& target) const;
  // Everything the service wrote to standard error so far.
  std::string Stderr() const;

 private:
  ServiceProcess() = default;

  TempDir logs_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// How a one-shot run ended.
struct ProcessResult {
  int exit_code = -1;  // -1 when killed or not started
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `binary args...` to its end (killed after `timeout`).
ProcessResult RunToExit(const std::string& binary, const std::vector<std::string>& args,
                        const EnvChanges& env = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace nimbrel::testing
