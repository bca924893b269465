/*
 * Sends a scatter list with sendmsg until it is drained, retrying on EINTR and handing each
 * send-timeout EAGAIN to the caller's stall callback.
 */
#include "net/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.h"

namespace nimbrel::net {

Status SendAll(int fd, iovec* iov, int count, const std::function<Status()>& on_stall) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail("write: " + ErrnoText(errno));
      if (auto st = on_stall(); !st) return st;
      continue;
    }
    // A partial send skips whole entries, then trims the next: lengths 5 and 10 with 7 bytes sent
    // leave one entry of 8 bytes.
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace nimbrel::net
