// Raw connections to one upstream HTTP origin, for the reverse proxy: plain
// TCP or TLS (certificate and host name verified, SNI sent), every wait
// bounded by a deadline and abandoned when the caller's context ends, and a
// pool that keeps idle connections for reuse.
//
//   auto origin = net::ParseOrigin("https://pan.baidu.com");
//   net::UpstreamPool pool(*origin);
//   auto conn = pool.Get(ctx);                  // reused or freshly dialled
//   (*conn)->Write(ctx, {head, body}, deadline);
//   ... read the answer with (*conn)->Read ...
//   pool.Put(std::move(*conn));                 // only after a complete answer
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace nimbrel::net {

struct Origin {
  std::string scheme;     // "http" or "https"
  std::string host;       // "pan.baidu.com", "127.0.0.1", "::1" (no brackets)
  int port = 0;           // explicit or the scheme's default
  std::string authority;  // host[:port] as written in the URL: the Host header
};

// Parses "scheme://host[:port]" (a path, query or user part is ignored).
// Fails for other schemes, a missing host or a bad port.
Result<Origin> ParseOrigin(std::string_view url);

class UpstreamConn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~UpstreamConn() = default;

  // Reads up to `n` bytes; 0 at the end of the stream. Fails with
  // "i/o timeout" at the deadline and with the context's error when it ends.
  virtual Result<std::size_t> Read(const Context& ctx, char* buf, std::size_t n,
                                   Clock::time_point deadline) = 0;
  // Writes every part, in order (at most 8 parts).
  virtual Status Write(const Context& ctx, std::initializer_list<std::string_view> parts,
                       Clock::time_point deadline) = 0;
  // False when the peer has closed or sent something unasked while idle.
  virtual bool StillUsable() const = 0;
};

class UpstreamPool {
 public:
  using Clock = std::chrono::steady_clock;

  // TLS trust comes from the system's default certificate store (or the
  // SSL_CERT_FILE / SSL_CERT_DIR environment variables), loaded when the
  // first https connection is dialled.
  explicit UpstreamPool(Origin origin);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  const Origin& origin() const { return origin_; }

  // An idle connection that still looks usable, else a new one (connect
  // within 30 s, TLS handshake within 10 s). `reused` tells which.
  Result<std::unique_ptr<UpstreamConn>> Get(const Context& ctx, bool* reused = nullptr);
  // Dials a new connection, skipping the idle ones.
  Result<std::unique_ptr<UpstreamConn>> Dial(const Context& ctx);
  // Returns a connection whose last answer was read completely.
  void Put(std::unique_ptr<UpstreamConn> conn);

 private:
  struct Idle {
    std::unique_ptr<UpstreamConn> conn;
    Clock::time_point since;
  };

  Origin origin_;
  std::once_flag tls_once_;
  ssl_ctx_st* tls_ = nullptr;  // for https origins, made by the first Dial
  std::mutex mu_;
  std::vector<Idle> idle_;
};

}  // namespace nimbrel::net
