// HTTP client over libcurl: HTTPS with verification, per-request
// cancellation and deadlines, an overall time limit, optional cookie jar,
// redirect following, streaming bodies both ways, and reuse of connections,
// DNS answers and TLS sessions across requests.
//
//   net::HttpClient client;                       // safe to share between threads
//   net::ClientRequest req{.method = "GET", .url = "https://host/x?a=1"};
//   auto resp = client.Do(ctx, req);              // whole body in resp->body
//   if (!resp) return Fail(resp.error());         // `Get "https://host/x?a=1": ...`
//
// Streaming download: the head handler sees the final response's status and
// headers before the first body byte and may refuse it; the sink receives the
// body chunk by chunk.
//
//   client.Do(ctx, req, {.on_head = [&](const ClientResponse& h) -> Status {...},
//                        .on_body = [&](std::string_view chunk) -> Status {...}});
//
// Error texts read like "Get \"<url>\": <reason>" (method in Go's spelling:
// first letter upper case), with every access_token value in them replaced
// by "***": these texts reach users' screens and logs. When the caller's
// context ends, the transfer is aborted within a few milliseconds and the
// error keeps the context error's kind (canceled / deadline exceeded):
// `Get "<url>": context canceled` while waiting for the answer's head, the
// bare "context canceled" once the body has started (as a body read fails).
// An error returned by a handler, sink or source aborts the transfer and is
// returned unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace nimbrel::net {

// Fills `buf` with up to `n` bytes of a request body; 0 means the end.
using BodySource = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // absolute http:// or https:// address, already encoded
  Headers headers{};
  // The body, when `body_source` is empty. Sent with a Content-Length
  // (also when empty, for methods other than GET and HEAD).
  std::string body{};
  // A streamed body, read while sending; `body_length` bytes (-1: unknown,
  // sent chunked). A request with a streamed body cannot be replayed, so a
  // 307/308 redirect of it fails.
  BodySource body_source{};
  std::int64_t body_length = -1;
  // Follow redirects (up to the client's limit); the final address is
  // reported in ClientResponse::final_url.
  bool follow_redirects = true;
};

struct ClientResponse {
  int status = 0;                     // 200
  std::string status_text{};            // "200 OK", as Go prints a status
  Headers headers{};                    // of the final response
  std::int64_t content_length = -1;   // announced length, -1 when none
  std::string final_url{};              // address after redirects
  std::string body{};                   // whole body (string form of Do only)
};

// Streaming form of a response. Either function may be empty.
struct ResponseHandler {
  // Called once with the final response's head (body empty), before the
  // first body byte, or at the end when there is no body.
  std::function<Status(const ClientResponse& head)> on_head{};
  // Called with each piece of the body, in order.
  std::function<Status(std::string_view chunk)> on_body{};
};

struct HttpClientOptions {
  // Limit for a whole exchange, body included; zero means none. A request's
  // context deadline applies as well; the earlier one wins.
  std::chrono::milliseconds timeout{0};
  // Keep cookies set by answers and send them back (in memory, per client).
  bool cookie_jar = false;
  // Redirects followed before failing with "stopped after N redirects".
  int max_redirects = 10;
  // Sent when the request sets no User-Agent.
  std::string user_agent = "nimbrel-http-client/1.0";
  // Extra PEM file of trusted certificate authorities (tests); empty uses
  // the system's store. Verification is always on.
  std::string ca_file{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer into `body`. Any status is
  // a success here; only transport failures, an ended context and the time
  // limit are errors.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request);

  // Sends the request and streams the answer through `handler`. The
  // returned response holds the head (body empty).
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request,
                            const ResponseHandler& handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A process-wide client with default options (no overall time limit, no
// cookie jar), built on first use and never destroyed.
HttpClient& DefaultHttpClient();

// Go's spelling of an HTTP method in error texts: "GET" -> "Get".
std::string MethodForErrors(std::string_view method);

}  // namespace nimbrel::net
