// The executable started under the name "P2PClient" hands over to the
// runtime's loader. A fake loader script records what it was run with.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// File name of the loader the launcher looks for in the runtime directory.
constexpr char kLoader[] = "ld-linux-x86-64.so.2";

// Records its process id, its own path, every argument and one variable of
// the environment, one per line, then exits with status 7.
constexpr char kFakeLoader[] =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/ran.txt\"\n"
    "echo \"$$\" > \"$out\"\n"
    "printf '%s\\n' \"$0\" \"$@\" \"mark=$P2P_TEST_MARK\" >> \"$out\"\n"
    "exit 7\n";

// Result of one run; `exit_code` stays -1 when the child did not exit normally.
struct Outcome {
  pid_t pid = 0;
  int exit_code = -1;
  std::string stderr_text;
};

// Starts `program` with the command-line words `argv` (the first one is the
// invocation path) in `cwd`, with exactly `env` as its environment.
Outcome Start(const std::string& program, const std::vector<std::string>& argv, const std::string& cwd,
          const std::map<std::string, std::string>& env, const std::string& stderr_file) {
  // `env_words` must outlive the execve call, because `cenv` holds pointers into its strings.
  std::vector<std::string> env_words;
  for (const auto& [k, v] : env) env_words.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& w : argv) cargv.push_back(const_cast<char*>(w.c_str()));
  for (const auto& w : env_words) cenv.push_back(const_cast<char*>(w.c_str()));
  // execve needs null-terminated argv and environment arrays.
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);

  Outcome run;
  run.pid = fork();
  if (run.pid == 0) {
    // The child sends stderr to the file and changes directory before exec; any failure exits 127
    // so the parent never runs test code twice.
    int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  // Blocks until the child ends, which is also when the loader script has finished writing its
  // record.
  waitpid(run.pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void WriteExecutable(const std::string& p, const std::string& content) {
  fs::create_directories(fs::path(p).parent_path());
  FILE* f = fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(content.c_str(), f);
  fclose(f);
  // Mode 0755 makes the shell script runnable through its "#!" line.
  chmod(p.c_str(), 0755);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Only newline-terminated lines are kept; the recorder ends every line with one, so nothing is
  // lost.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// An SDK installation: <sdk>/bin/{P2PClient -> nimbrel, P2PClient.bin},
// <sdk>/glibc/ld-linux-x86-64.so.2 (the fake loader).
class P2PLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `root_` is canonical so paths built from it match the paths the launcher passes to the
    // loader.
    root_ = fs::canonical(tmp_.path()).string();
    sdk_ = root_ + "/sdk";
    // The program file only has to exist; the fake loader receives its path but never runs it.
    WriteExecutable(Bin("P2PClient.bin"), "not run\n");
    WriteExecutable(sdk_ + "/glibc/" + kLoader, kFakeLoader);
    // The service binary is reached through a link named "P2PClient", and the name it is started
    // under picks the launcher.
    LinkService(Bin("P2PClient"));
  }

  std::string Bin(const std::string& name) const { return sdk_ + "/bin/" + name; }

  static void LinkService(const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    // An absolute target keeps the link valid wherever it is placed.
    fs::create_symlink(fs::absolute(NIMBREL_BINARY), at);
  }

  Outcome Launch(const std::string& program, std::vector<std::string> argv,
             std::map<std::string, std::string> env = {}, const std::string& cwd = "/") {
    // emplace leaves a caller's own P2P_TEST_MARK in place, and otherwise adds the "kept" marker
    // that shows the environment was passed on.
    env.emplace("P2P_TEST_MARK", "kept");
    return Start(program, argv, cwd, env, root_ + "/stderr.txt");
  }

  // Lines the fake loader in `dir` recorded: pid, $0, arguments, mark.
  std::vector<std::string> Recorded(const std::string& dir) const {
    // ReadFile takes a path relative to the temporary directory, hence the conversion from the
    // absolute runtime directory.
    std::string text = tmp_.ReadFile(fs::relative(dir + "/ran.txt", root_).string());
    return Lines(text);
  }

  // Stderr of the latest run only, since Start truncates the file each time.
  std::string Stderr() const { return tmp_.ReadFile("stderr.txt"); }

  testing::TempDir tmp_;
  std::string root_;
  std::string sdk_;
};

TEST_F(P2PLauncherTest, ReplacesItselfWithTheLoaderBesideTheSdk) {
  // argv[0] is the full path; the options that follow must reach the program unchanged and in
  // order.
  Outcome run = Launch(Bin("P2PClient"), {Bin("P2PClient"), "-c", "conf", "--port", "1", "--version"});
  // Status 7 comes from the fake loader, so the launcher handed over rather than starting the
  // service.
  EXPECT_EQ(run.exit_code, 7) << Stderr();
  const std::string glibc = sdk_ + "/glibc";
  // The matching pid shows the launcher exec'd the loader in its own process; the loader gets
  // --library-path with the runtime directory, then the program path, then the original options.
  EXPECT_THAT(Recorded(glibc),
              ElementsAre(std::to_string(run.pid), glibc + "/" + kLoader, "--library-path", glibc,
                          Bin("P2PClient.bin"), "-c", "conf", "--port", "1", "--version",
                          "mark=kept"));
}

TEST_F(P2PLauncherTest, BareInvocationIsTakenFromTheWorkingDirectory) {
  // A bare argv[0] is resolved against the working directory, here the SDK's bin directory.
  Outcome run = Launch(Bin("P2PClient"), {"P2PClient"}, {}, sdk_ + "/bin");
  EXPECT_EQ(run.exit_code, 7) << Stderr();
  const auto recorded = Recorded(sdk_ + "/glibc");
  // Six lines are pid, $0, --library-path, the directory, the program and the mark, with no extra
  // arguments.
  ASSERT_EQ(recorded.size(), 6u);
  EXPECT_EQ(recorded[4], Bin("P2PClient.bin"));
}

TEST_F(P2PLauncherTest, RuntimeDirectoryFromTheEnvironment) {
  const std::string runtime = root_ + "/runtime";
  WriteExecutable(runtime + "/" + kLoader, kFakeLoader);
  // Spaces around the runtime directory are trimmed before it is used.
  Outcome run = Launch(Bin("P2PClient"), {Bin("P2PClient"), "x"}, {{"BAIDU_NAS_GLIBC_DIR", " " + runtime + " "}});
  EXPECT_EQ(run.exit_code, 7) << Stderr();
  EXPECT_THAT(Recorded(runtime), ElementsAre(std::to_string(run.pid), runtime + "/" + kLoader,
                                             "--library-path", runtime, Bin("P2PClient.bin"), "x",
                                             "mark=kept"));

  // Blank counts as unset: the runtime beside the SDK is used.
  run = Launch(Bin("P2PClient"), {Bin("P2PClient")}, {{"BAIDU_NAS_GLIBC_DIR", "  "}});
  EXPECT_EQ(run.exit_code, 7) << Stderr();
  // Index 3 is the library path argument, here the runtime next to the SDK.
  EXPECT_EQ(Recorded(sdk_ + "/glibc").at(3), sdk_ + "/glibc");
}

TEST_F(P2PLauncherTest, MissingPiecesAreFatal) {
  // An existing directory without a loader, plus two SDK layouts: one lacking the program file and
  // one lacking the runtime directory.
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  const std::string bare = root_ + "/bare/P2PClient";
  LinkService(bare);
  const std::string no_glibc = root_ + "/noglibc/bin/P2PClient";
  LinkService(no_glibc);
  WriteExecutable(root_ + "/noglibc/bin/P2PClient.bin", "not run\n");

  struct Case {
    std::string program;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      // No fallback to the SDK's runtime when the named one lacks the loader.
      {Bin("P2PClient"), {{"BAIDU_NAS_GLIBC_DIR", empty}},
       "missing isolated glibc loader " + empty + "/" + kLoader + ": stat " + empty + "/" + kLoader +
           ": no such file or directory"},
      {bare, {},
       "missing P2PClient binary " + root_ + "/bare/P2PClient.bin: stat " + root_ +
           "/bare/P2PClient.bin: no such file or directory"},
      {no_glibc, {},
       "missing isolated glibc runtime; set BAIDU_NAS_GLIBC_DIR or install ../glibc/"
       "ld-linux-x86-64.so.2 next to the SDK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Outcome run = Launch(c.program, {c.program}, c.env);
    // Each missing piece ends with status 1 and one whole line on stderr, checked with its
    // newline.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(Stderr(), HasSubstr(c.want + "\n"));
  }
  // No case may have reached the fake loader installed beside the SDK.
  EXPECT_FALSE(fs::exists(sdk_ + "/glibc/ran.txt"));
}

TEST_F(P2PLauncherTest, OtherNamesStartTheService) {
  // Only the exact name "P2PClient" launches: the lower-case name and the ".sh" name run the
  // service, which prints its version and exits 0.
  for (const std::string name : {"p2pclient", "P2PClient.sh"}) {
    LinkService(Bin(name));
    Outcome run = Launch(Bin(name), {Bin(name), "--version"});
    EXPECT_EQ(run.exit_code, 0) << name << ": " << Stderr();
  }
  EXPECT_FALSE(fs::exists(sdk_ + "/glibc/ran.txt"));
}

}  // namespace
}  // namespace nimbrel
