/*
 * Runs a built executable as a child process for black-box tests. Start picks a loopback port,
 * builds the argument list and forks with standard output and error redirected into files of a
 * TempDir. It then polls GET /api/v1/health until it answers 200, the child exits, or 15 seconds
 * pass. RunToExit uses the same Spawn and WaitExit for one-shot runs and reads the captured output
 * afterwards. A child is killed with SIGKILL and reaped by the destructor, and PR_SET_PDEATHSIG
 * also kills it when the parent dies.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "support/test_http.h"

extern char** environ;

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Copies the test's own environment into a map and applies `changes` in order, so a later change
// to the same name wins; entries without '=' are dropped. The result is sorted by name. Example:
// {("A","1"),("A",nullopt)} leaves no A at all.
std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `words`, so they stay valid only while that vector lives unchanged;
// Spawn keeps both vectors alive across fork and exec. The final nullptr ends the array as execve
// requires.
std::vector<char*> CStrings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with its output going to the two files. Everything the
// child needs is prepared before fork: between fork and exec only
// async-signal-safe calls are made.
Result<pid_t> Spawn(std::vector<std::string> argv, const EnvChanges& env,
                    const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> envp = ChildEnvironment(env);
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_envp = CStrings(envp);
  // Taken before fork so the child can tell whether its parent already died before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent exited between fork and prctl, no death signal will ever arrive, so the child
    // quits instead of running on as an orphan.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 127 stands for any failure to open, redirect or exec; the parent sees it only as
    // the child's exit status.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execve(c_argv[0], c_argv.data(), c_envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to `timeout` for `pid` to end; its exit code, -1 when killed by
// a signal, nullopt while it still runs.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls with WNOHANG every 5 ms so the wait can stop at the deadline; a zero timeout checks
  // exactly once.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A waitpid error, for instance on a child that was already reaped, is reported like a signal
    // death.
    if (r < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  // The blocking waitpid reaps the killed child so no zombie is left.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

// Binding port 0 lets the kernel choose a free port, which is read back and released; another
// process may take it before the child binds. Gives 0 when the socket or bind fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& binary,
                                                              ServiceOptions options) {
  std::unique_ptr<ServiceProcess> svc(new ServiceProcess());
  svc->port_ = FreePort();
  std::vector<std::string> argv = {binary,    "--data", options.data_dir,
                                   "--host",  "127.0.0.1",
                                   "--port",  std::to_string(svc->port_)};
  // Each word is copied, and only its first "{port}" (6 characters) is replaced; a second one in
  // the same word stays as is.
  for (std::string arg : options.extra_args) {
    if (auto at = arg.find("{port}"); at != std::string::npos) {
      arg.replace(at, 6, std::to_string(svc->port_));
    }
    argv.push_back(std::move(arg));
  }
  auto pid = Spawn(argv, options.env, svc->logs_.Sub("stdout"),
                   svc->logs_.Sub("stderr"));
  if (!pid) return Fail(pid.error());
  svc->pid_ = *pid;

  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    // A zero timeout makes this a non-blocking check. Clearing pid_ after an early exit stops the
    // destructor from killing a pid that was already reaped.
    if (auto code = WaitExit(svc->pid_, std::chrono::milliseconds(0))) {
      svc->pid_ = -1;
      return Fail("nimbrel exited with status " + std::to_string(*code) + ": " + svc->Stderr());
    }
    // Any other answer, including a refused connection while the service is still starting, means
    // another try after 10 ms.
    if (Fetch("GET", svc->URL("/api/v1/health")).status == 200) return svc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("nimbrel did not answer /api/v1/health in time: " + svc->Stderr());
}

ServiceProcess::~ServiceProcess() {
  // pid_ is -1 when the child already exited during Start.
  if (pid_ > 0) Kill(pid_);
}

std::string ServiceProcess::URL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

std::string ServiceProcess::Stderr() const { return logs_.ReadFile("stderr"); }

ProcessResult RunToExit(const std::string& binary, const std::vector<std::string>& args,
                        const EnvChanges& env,
                        std::chrono::milliseconds timeout) {
  // The captured output is read back before this directory is removed at the end of the call.
  TempDir logs;
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result;
  auto pid = Spawn(argv, env, logs.Sub("stdout"), logs.Sub("stderr"));
  if (!pid) {
    // A failed fork leaves exit_code at -1 and puts the error message in err.
    result.err = pid.error().message();
    return result;
  }
  // On timeout the child is killed and exit_code stays -1, but whatever it wrote so far is still
  // returned.
  if (auto code = WaitExit(*pid, timeout)) {
    result.exit_code = *code;
  } else {
    Kill(*pid);
  }
  result.out = logs.ReadFile("stdout");
  result.err = logs.ReadFile("stderr");
  return result;
}

}  // namespace nimbrel::testing
