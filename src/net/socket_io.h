// Socket helpers shared by the server and the upstream connections.
#pragma once

#include <sys/uio.h>

#include <functional>

#include "base/error.h"

namespace nimbrel::net {

// Writes every byte of `iov` (one sendmsg in the common case; never raises
// SIGPIPE). Each time the socket's send timeout expires, `on_stall` decides:
// success keeps waiting, an error is returned as is. `iov` is consumed.
Status SendAll(int fd, iovec* iov, int count, const std::function<Status()>& on_stall);

}  // namespace nimbrel::net
