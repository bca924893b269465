/*
 * Dials, verifies and pools connections to one upstream origin. ConnectTCP tries each resolved
 * address with a non-blocking connect bounded by poll. It then makes the socket blocking with 100
 * ms send and receive timeouts, so recv, SendAll and OpenSSL calls come back with EAGAIN after
 * each slice, and StillWaiting checks the context and deadline between slices. TlsConn runs
 * OpenSSL over the same descriptor and treats WANT_READ and WANT_WRITE the same way. UpstreamPool
 * hands out the most recently returned idle connection first, discards stale or hung-up ones, and
 * dials when none is left; the SSL_CTX is built once, on the first https dial.
 */
#include "net/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.h"
#include "net/socket_io.h"

namespace nimbrel::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One deadline covers all of the origin's addresses together, not each attempt.
constexpr auto kConnectTimeout = 30s;
constexpr auto kHandshakeTimeout = 10s;
// Idle connections older than this are closed rather than reused.
constexpr auto kIdleLifetime = 90s;
// Put drops any connection beyond this many idle ones, and the dropped unique_ptr closes it.
constexpr std::size_t kMaxIdle = 64;
// Longest single wait, so that a cancelled context is noticed promptly.
// Connected sockets block in recv()/send() for at most this long
// (SO_RCVTIMEO/SO_SNDTIMEO), which keeps the common path at one syscall.
constexpr auto kWaitSlice = 100ms;
// An idle connection is checked for a hang-up by the site before reuse
// once it has been idle this long; younger ones go straight back to work
// (a request without body is retried once if the site closed it anyway).
constexpr auto kCheckAfterIdle = 1s;

// Returns the error that ends a wait, if any: the context's, or the deadline.
Status StillWaiting(const Context& ctx, Clock::time_point deadline) {
  // The context is checked first, so a cancelled request reports the context's error even when the
  // deadline has also passed.
  if (auto st = ctx.Err(); !st) return st;
  if (Clock::now() >= deadline) return Fail("i/o timeout");
  return {};
}

// Waits for `events` on `fd` until the deadline or the context's end.
Status WaitFor(int fd, short events, const Context& ctx, Clock::time_point deadline) {
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    auto now = Clock::now();
    if (now >= deadline) return Fail("i/o timeout");
    // Waits at most 100 ms at a time: with 250 ms left, the polls last 100, 100 and 50 ms, and the
    // context is rechecked between them.
    auto slice = std::min<Clock::duration>(deadline - now, kWaitSlice);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    // Any returned event, including POLLERR or POLLHUP, ends the wait; ConnectTCP then learns the
    // real outcome from SO_ERROR.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Fail("poll: " + ErrnoText(errno));
  }
}

// The text of OpenSSL's most recent error, or `fallback`.
std::string TlsErrorText(std::string_view fallback) {
  // ERR_get_error takes the oldest queued error; the rest is cleared so that it does not leak into
  // a later report.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Dial uses this to choose between IP verification and SNI with host-name checks; inet_pton is
// given the host without brackets.
bool IsIPLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

class PlainConn : public UpstreamConn {
 public:
  // Takes ownership of fd; the destructor closes it.
  explicit PlainConn(int fd) : fd_(fd) {}
  ~PlainConn() override { ::close(fd_); }

  Result<std::size_t> Read(const Context& ctx, char* buf, std::size_t n,
                           Clock::time_point deadline) override {
    for (;;) {
      // Once the 100 ms SO_RCVTIMEO elapses, the blocking recv fails with EAGAIN, and that is
      // where the context and deadline are rechecked.
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail("read: " + ErrnoText(errno));
      if (auto st = StillWaiting(ctx, deadline); !st) return Fail(st.error());
    }
  }

  Status Write(const Context& ctx, std::initializer_list<std::string_view> parts,
               Clock::time_point deadline) override {
    iovec iov[8];
    int count = 0;
    for (std::string_view p : parts) {
      // Empty parts are left out of the scatter list.
      if (!p.empty() && count < 8) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    // Each expired send-timeout slice calls StillWaiting, so a stalled peer ends the write at the
    // deadline or when the context ends.
    return SendAll(fd_, iov, count, [&] { return StillWaiting(ctx, deadline); });
  }

  bool StillUsable() const override {
    char byte;
    // Only a peek that would block counts as usable; a byte, an EOF (0) or any other error marks
    // the connection unusable.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 protected:
  int fd_;
};

class TlsConn : public PlainConn {
 public:
  // Owns the SSL object, and through PlainConn the descriptor; the derived destructor frees the
  // SSL before the base closes fd.
  TlsConn(int fd, SSL* ssl) : PlainConn(fd), ssl_(ssl) {}
  ~TlsConn() override { SSL_free(ssl_); }

  Status Handshake(const Context& ctx, Clock::time_point deadline) {
    for (;;) {
      // The error queue is emptied before each call because SSL_get_error reads it to classify a
      // failure.
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      int err = SSL_get_error(ssl_, rc);
      // On this blocking socket, WANT_READ and WANT_WRITE come from the 100 ms socket timeouts, so
      // the handshake is retried after the context and deadline are checked.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = StillWaiting(ctx, deadline); !st) {
          return Fail(st.error().Wrap("tls: handshake"));
        }
        continue;
      }
      // A failed certificate check is reported by its verify result, which says more than the
      // generic handshake error.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return Fail(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(verify));
      }
      return Fail("tls: handshake: " + TlsErrorText("connection closed"));
    }
  }

  Result<std::size_t> Read(const Context& ctx, char* buf, std::size_t n,
                           Clock::time_point deadline) override {
    for (;;) {
      ERR_clear_error();
      // The length is capped at 1 GiB because SSL_read takes an int.
      int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (rc > 0) return static_cast<std::size_t>(rc);
      int err = SSL_get_error(ssl_, rc);
      // With SSL_OP_IGNORE_UNEXPECTED_EOF set in NewClientContext, a bare TCP close also arrives
      // here as ZERO_RETURN and reads as end of stream.
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = StillWaiting(ctx, deadline); !st) return Fail(st.error());
        continue;
      }
      // SYSCALL with errno set is a socket error; with errno 0, OpenSSL's queued text or the
      // fallback is used.
      if (err == SSL_ERROR_SYSCALL && errno != 0) return Fail("read: " + ErrnoText(errno));
      return Fail("tls: read: " + TlsErrorText("connection closed"));
    }
  }

  Status Write(const Context& ctx, std::initializer_list<std::string_view> parts,
               Clock::time_point deadline) override {
    for (std::string_view p : parts) {
      while (!p.empty()) {
        ERR_clear_error();
        // Partial-write mode lets SSL_write accept fewer bytes, so the view advances by rc; after
        // WANT_WRITE the same view is passed again.
        int rc = SSL_write(ssl_, p.data(), static_cast<int>(std::min<std::size_t>(p.size(), 1 << 30)));
        if (rc > 0) {
          p.remove_prefix(static_cast<std::size_t>(rc));
          continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          if (auto st = StillWaiting(ctx, deadline); !st) return st;
          continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno != 0) return Fail("write: " + ErrnoText(errno));
        return Fail("tls: write: " + TlsErrorText("connection closed"));
      }
    }
    return {};
  }

  // Raw bytes may be a session ticket rather than a hang-up or an answer,
  // so they are looked at through TLS, without waiting.
  bool StillUsable() const override {
    // Decrypted bytes already waiting on an idle connection are an unasked answer, so it is not
    // reused.
    if (SSL_pending(ssl_) > 0) return false;
    // No raw bytes and no hang-up is the cheap, common case.
    if (PlainConn::StillUsable()) return true;
    // The peek must not block for the 100 ms receive timeout, so the descriptor becomes
    // non-blocking until its flags are restored below.
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    ERR_clear_error();
    int rc = SSL_peek(ssl_, &byte, 1);
    // Only WANT_READ means TLS consumed what arrived without finding application data; data,
    // close_notify or an error count as unusable.
    bool usable = rc <= 0 && SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
    ::fcntl(fd_, F_SETFL, flags);
    return usable;
  }

 private:
  SSL* ssl_;
};

// Connects a non-blocking TCP socket to one of the origin's addresses.
Result<int> ConnectTCP(const Origin& origin, const Context& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is always the decimal port, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(origin.port);
  if (int rc = ::getaddrinfo(origin.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("dial tcp: lookup " + origin.host + ": " + gai_strerror(rc));
  }
  // Each failed address overwrites this, so the error returned is the last address's.
  std::string last_error = "dial tcp " + origin.authority + ": no address";
  auto deadline = Clock::now() + kConnectTimeout;
  int connected = -1;
  for (addrinfo* ai = found; ai != nullptr && connected < 0; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = "";
    // The family picks which address field is printed for error texts; an IPv6 address gets
    // brackets below.
    const void* raw = ai->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    inet_ntop(ai->ai_family, raw, ip, sizeof ip);
    std::string where = ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", ip, port)
                                                  : fmt::format("{}:{}", ip, port);
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = "dial tcp " + where + ": socket: " + ErrnoText(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally returns EINPROGRESS; completion is awaited with POLLOUT, and
    // the result is read from SO_ERROR.
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto st = WaitFor(fd, POLLOUT, ctx, deadline); !st) {
        ::close(fd);
        last_error = "dial tcp " + where + ": " + st.error().message();
        // A context error stops the loop; other failures move to the next address, though once the
        // shared deadline has passed each later wait fails at once.
        if (st.error().IsContextError()) break;
        continue;
      }
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      rc = so_error == 0 ? 0 : -1;
      // Putting the deferred error in errno lets the message below treat it like a failed direct
      // connect.
      errno = so_error;
    }
    if (rc != 0) {
      last_error = "dial tcp " + where + ": connect: " + ErrnoText(errno);
      ::close(fd);
      continue;
    }
    // Nagle is turned off, so a request's small head is not delayed waiting for more data.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The socket becomes blocking with 100 ms send and receive timeouts, which keeps a normal read
    // or write to one syscall while still waking each slice.
    timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kWaitSlice).count())};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    connected = fd;
  }
  ::freeaddrinfo(found);
  if (connected < 0) return Fail(last_error);
  return connected;
}

}  // namespace

Result<Origin> ParseOrigin(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail("parse \"" + std::string(url) + "\": " + std::string(why));
  };
  Origin o;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return bad("missing scheme");
  o.scheme = std::string(url.substr(0, scheme_end));
  std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (o.scheme != "http" && o.scheme != "https") return bad("unsupported scheme " + o.scheme);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so an '@' inside the user part cannot end up in the host.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  o.authority = std::string(rest);
  std::string_view port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    o.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return bad("invalid port after host");
    if (!after.empty()) port_text = after.substr(1);
  } else {
    auto colon = rest.find(':');
    // Without a colon, substr(0, npos) takes all of rest as the host.
    o.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (o.host.empty()) return bad("missing host");
  o.port = o.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      // Checking port > 65535 before each multiply keeps the int small: the largest value it can
      // reach is 65535*10+9.
      if (c < '0' || c > '9' || port > 65535) return bad("invalid port \":" + std::string(port_text) + "\"");
      port = port * 10 + (c - '0');
    }
    // Catches port 0 and a value that the last digit pushes past the limit: "70000" passes the
    // loop at 7000 and fails here.
    if (port == 0 || port > 65535) return bad("invalid port \":" + std::string(port_text) + "\"");
    o.port = port;
  }
  return o;
}

UpstreamPool::UpstreamPool(Origin origin) : origin_(std::move(origin)) {}

// Built on first use: loading the trust store costs memory that a service
// which never reaches the site should not pay.
static SSL_CTX* NewClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  // Peer verification against the default trust paths is required, so a failed check aborts
  // SSL_connect and Handshake reports the verify result.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers end a connection without a TLS close; the HTTP framing
  // tells whether an answer was complete.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

UpstreamPool::~UpstreamPool() {
  // Idle connections, whose SSL objects come from tls_, are destroyed before tls_ is freed.
  idle_.clear();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

Result<std::unique_ptr<UpstreamConn>> UpstreamPool::Get(const Context& ctx, bool* reused) {
  for (;;) {
    Idle candidate;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      // The newest idle connection is taken under the lock and checked outside it; a rejected
      // candidate is destroyed at the end of the iteration and the next is tried.
      candidate = std::move(idle_.back());
      idle_.pop_back();
    }
    auto idle_for = Clock::now() - candidate.since;
    // Trace: a connection idle 0.5 s is reused unchecked; one idle 5 s is reused only if
    // StillUsable; one idle 90 s or more is always closed.
    if (idle_for < kIdleLifetime && (idle_for < kCheckAfterIdle || candidate.conn->StillUsable())) {
      if (reused != nullptr) *reused = true;
      return std::move(candidate.conn);
    }
  }
  if (reused != nullptr) *reused = false;
  return Dial(ctx);
}

Result<std::unique_ptr<UpstreamConn>> UpstreamPool::Dial(const Context& ctx) {
  auto fd = ConnectTCP(origin_, ctx);
  if (!fd) return Fail(fd.error());
  if (origin_.scheme != "https") return std::make_unique<PlainConn>(*fd);

  // call_once makes concurrent first https dials build a single SSL_CTX; if building it fails,
  // tls_ stays null and every https dial fails below.
  std::call_once(tls_once_, [this] { tls_ = NewClientContext(); });
  SSL* ssl = tls_ != nullptr ? SSL_new(tls_) : nullptr;
  if (ssl == nullptr) {
    ::close(*fd);
    return Fail("tls: " + TlsErrorText("out of memory"));
  }
  // Created before any further setup, so each early return below frees the SSL and closes the fd.
  auto conn = std::make_unique<TlsConn>(*fd, ssl);  // owns fd and ssl from here
  SSL_set_fd(ssl, *fd);
  // An IP host is matched against the certificate's IP entries and sends no SNI; a name is sent as
  // SNI and checked against the certificate's names.
  if (IsIPLiteral(origin_.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), origin_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, origin_.host.c_str());
    SSL_set1_host(ssl, origin_.host.c_str());
  }
  if (auto st = conn->Handshake(ctx, Clock::now() + kHandshakeTimeout); !st) return Fail(st.error());
  return std::unique_ptr<UpstreamConn>(std::move(conn));
}

void UpstreamPool::Put(std::unique_ptr<UpstreamConn> conn) {
  std::lock_guard lock(mu_);
  // When the pool is full, the connection is closed as conn leaves scope.
  if (idle_.size() >= kMaxIdle) return;
  idle_.push_back(Idle{std::move(conn), Clock::now()});
}

}  // namespace nimbrel::net
