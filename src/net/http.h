// HTTP request and response types shared by the server, its handlers and
// the tests. Handlers are plain blocking functions:
//
//   void Hello(net::ResponseWriter& w, net::Request& r) {
//     w.header().Set("Content-Type", "text/plain");
//     w.Write("hello\n");          // status 200 is implied
//   }
//
// Nothing here depends on Boost: only the server core sees Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/query.h"

namespace nimbrel::net {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Source of a request body; Read returns 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Largest body ReadBody accepts by default (the API's cap).
inline constexpr std::size_t kMaxBodyBytes = 8 << 20;

struct Request {
  std::string method;     // "GET"
  std::string target;     // raw request target: "/a%20b?x=1"
  std::string path;       // decoded path: "/a b"
  std::string raw_query;  // text after "?", still encoded
  query::Values query;    // parsed raw_query
  Headers headers;
  std::string remote_addr;      // peer "ip:port" ("[::1]:port" for IPv6)
  std::int64_t content_length = -1;  // -1 when not announced
  // Cancelled when the client disconnects while the handler runs.
  Context ctx = Context::Background();
  // The body stream; empty bodies may leave it null.
  std::shared_ptr<BodyReader> body;

  // Reads the whole body once (later calls return the same text). A body
  // longer than `limit` fails with Error::Kind::kTooLarge.
  Result<std::string> ReadBody(std::size_t limit = kMaxBodyBytes);

  // Sets `target`, the decoded `path`, `raw_query` and `query` from a raw
  // request target: origin form ("/a%20b?x=1"), absolute form
  // ("http://host/a?x=1") or "*". Fails when the path holds a malformed
  // escape ("%zz") or the target has another form.
  Status SetTarget(std::string raw_target);

  // Value of the first cookie called `name`, if any (not trimmed).
  std::optional<std::string> Cookie(std::string_view name) const;

  // First query value of `key`, "" when missing.
  std::string QueryValue(std::string_view key) const { return query::Get(query, key); }

  // Builds a request as the server would from a method and a target, with
  // `body` as its whole body. For tests and internal dispatch.
  static Request Make(std::string method, std::string target, std::string body = "");

 private:
  std::optional<std::string> cached_body_;
};

// Writes one response. Headers may change until the first WriteHeader,
// Write or Flush; the first WriteHeader wins and later ones are ignored.
// Output is buffered: when the handler returns, the server sends it with a
// Content-Length. Flush() sends the status, the headers and what is
// buffered at once and streams every later Write (chunked unless the
// handler set Content-Length), for streaming answers; a buffer that grows
// past kMaxBufferedBytes is flushed the same way. Answers to HEAD and the
// statuses 204 and 304 carry no body: their writes are dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (WriteHeader(200) first if no status yet). Fails when
  // the client has gone away.
  virtual Status Write(std::string_view data) = 0;
  virtual Status Flush() = 0;
  // The status written so far, 0 before WriteHeader.
  virtual int status() const = 0;
};

// Thrown by a handler whose answer cannot be completed (a proxied body
// that broke off): the server closes the connection without ending the
// answer, so the client sees it truncated rather than complete. Nothing is
// logged.
struct AbortHandler {};

// Largest answer a ResponseWriter holds back before it starts streaming.
inline constexpr std::size_t kMaxBufferedBytes = 256 << 10;

using Handler = std::function<void(ResponseWriter&, Request&)>;

// ASCII case-insensitive equality, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// Standard reason phrase ("Not Found"), "" for unknown codes.
std::string_view StatusText(int status);

// Writes the plain-text "404 page not found\n" answer.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace nimbrel::net
