// P2P client launcher mode.
//
// The vendor's P2P client ships as "P2PClient.bin" and needs its own copy of
// the GNU C library. Started under the name "P2PClient" (typically through a
// link of that name beside "P2PClient.bin"), this executable starts no
// service: it replaces itself with that runtime's dynamic loader, which runs
// "P2PClient.bin" with the runtime's libraries:
//
//   <glibc>/ld-linux-x86-64.so.2 --library-path <glibc> <sdk>/P2PClient.bin ARGS...
//
// The runtime directory is $BAIDU_NAS_GLIBC_DIR when that is set (trimmed,
// non-empty), else the folder "glibc" beside the one holding the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::app {

// Whether the process was started as the launcher: the last element of
// `invocation` (the first command-line word) is exactly "P2PClient".
bool IsP2PClientInvocation(std::string_view invocation);

// Replaces the process image with the loader running "P2PClient.bin" (no
// fork, no shell), passing on every word of `args` after the first
// unchanged and the environment as received. Returns only on failure:
//   "missing P2PClient invocation path" (no first word),
//   "missing P2PClient binary <path>: <stat error>",
//   "missing isolated glibc runtime; set BAIDU_NAS_GLIBC_DIR or install
//    ../glibc/ld-linux-x86-64.so.2 next to the SDK",
//   "missing isolated glibc loader <path>: <stat error>" (loader absent
//    from $BAIDU_NAS_GLIBC_DIR; there is no fallback then),
//   or the error of the exec call itself.
Status RunP2PLauncher(const std::vector<std::string>& args);

}  // namespace nimbrel::app
