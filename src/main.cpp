// The nimbrel executable. Started under the name "P2PClient" it launches the
// cloud vendor's P2P client; otherwise it runs the service. Any error is
// logged and ends the process with status 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/p2p_launcher.h"
#include "app/run.h"
#include "base/error.h"
#include "base/log.h"

namespace {

// `words` is the whole command line, the program's path first.
nimbrel::Status Dispatch(const std::vector<std::string>& words) {
  if (words.empty()) return nimbrel::app::run({});
  if (nimbrel::app::IsP2PClientInvocation(words[0])) return nimbrel::app::RunP2PLauncher(words);
  return nimbrel::app::run({words.begin() + 1, words.end()});
}

}  // namespace

int main(int argc, char** argv) {
  if (const nimbrel::Status st = Dispatch({argv, argv + argc}); !st) {
    // The process ends at once, as on any fatal error: no destructors run
    // under service threads that may still be working.
    nimbrel::log::Line(st.error().message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}
