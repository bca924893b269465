// HTTP/1.1 server: one thread per connection, keep-alive, Beast underneath.
//
//   net::Server server(handler);
//   if (auto st = server.Listen("127.0.0.1:0"); !st) ...;   // port() is now known
//   server.Serve();                                        // returns on error
//
// Guards against clients that misbehave: a deadline for reading a request's
// headers, an idle limit between keep-alive requests, a cap on header size;
// malformed requests get 400 and the connection is closed. A request's
// context is cancelled when its client disconnects mid-handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace nimbrel::net {

struct ServerOptions {
  // Longest wait for a request's header, counted from the connection's
  // start. On a kept-alive connection the next header must be complete
  // within idle_timeout + header_timeout of the previous answer.
  std::chrono::milliseconds header_timeout{10'000};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{60'000};
  // Longest stall while reading a request body or writing an answer: a
  // client that moves no byte for this long is dropped.
  std::chrono::milliseconds io_timeout{120'000};
  // Requests with a larger header block get 431 and the connection closes.
  std::size_t max_header_bytes = 64 << 10;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("[::1]:80", ":8080" for every address, port 0 for an
  // ephemeral one). The error reads like "listen tcp 127.0.0.1:80: ...".
  Status Listen(const std::string& addr);
  // The bound port (after Listen).
  int port() const;

  // Accepts connections until the listener fails or Close() is called
  // (then the error is "http: Server closed").
  Status Serve();
  // Stops accepting; Serve() returns. Connections in progress finish.
  // Destroying the server (after Serve() returned) also ends them: their
  // contexts are cancelled, their sockets shut, and their handlers awaited.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::net
