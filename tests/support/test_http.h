// A tiny blocking HTTP/1.1 client for tests, over a raw loopback socket.
//
//   auto res = testing::Fetch("GET", "http://127.0.0.1:8080/api/v1/health");
//   EXPECT_EQ(res.status, 200);
//   EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
//
// `LocalServer` runs a handler on an ephemeral loopback port.
// `Connection` keeps one socket open for keep-alive checks, raw bytes and
// half-sent requests. Failures (refused, timeout, malformed answer) come
// back as status 0 with the reason in `error`, so tests can assert on them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>
#include <thread>

#include "net/http.h"
#include "net/server.h"

namespace nimbrel::testing {

struct HttpResponse {
  int status = 0;          // 0 when no answer could be read
  net::Headers headers;
  std::string body;        // de-chunked
  bool chunked = false;    // the answer came with Transfer-Encoding: chunked
  std::string error;       // why status is 0
};

class Connection {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends bytes exactly as given.
  bool SendRaw(std::string_view bytes);
  // Sends a request; a non-empty body gets a Content-Length and every
  // request a Host header unless `headers` has one.
  bool SendRequest(std::string_view method, std::string_view target,
                   std::string_view body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Reads one answer (waiting up to `timeout`). A HEAD answer has no body:
  // pass head = true.
  HttpResponse ReadResponse(bool head = false,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the unread bytes contain `text` (they stay unread).
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closed the connection (reads end) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the socket now.
  void Close();

 private:
  bool FillBuffer(std::chrono::steady_clock::time_point deadline);
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  bool ReadExactly(std::size_t n, std::string& out,
                   std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  int port_;
  std::string buffered_;
};

// A net::Server on an ephemeral 127.0.0.1 port, serving on a background
// thread until destroyed.
class LocalServer {
 public:
  explicit LocalServer(net::Handler handler, net::ServerOptions options = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string URL(std::string_view target = "") const;

 private:
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
};

// One request on a fresh connection to "http://127.0.0.1:port/target".
HttpResponse Fetch(std::string_view method, std::string_view url, std::string_view body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace nimbrel::testing
