/*
 * Tests Server and ServeMux over real loopback sockets. LocalServer runs a handler on a free port;
 * Connection writes raw bytes and parses answers, so framing can be checked; Fetch makes one-off
 * requests. Echo reports each request's method, decoded path, raw query, peer and body, so tests
 * see how it was parsed. Cases cover keep-alive and pipelining, HTTP/1.0, draining unread bodies,
 * mux matching, malformed and oversized requests, timeouts, body limits, Expect: 100-continue,
 * flushed chunked answers, aborted handlers, cancellation on disconnect and Listen addresses.
 */
#include "net/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/serve_mux.h"
#include "support/response_recorder.h"
#include "support/test_http.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::Fetch;

using testing::LocalServer;

void Echo(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody();
  w.header().Set("Content-Type", "text/plain");
  w.Write(r.method + " " + r.path + " ?" + r.raw_query + " from=" +
          (r.remote_addr.starts_with("127.0.0.1:") ? "loopback" : r.remote_addr) +
          " body=" + (body ? *body : "error: " + body.error().message()));
}

TEST(NetServer, KeepAliveCarriesManyRequestsOnOneConnection) {
  LocalServer server(Echo);
  Connection conn(server.port());
  ASSERT_TRUE(conn.connected());

  // The path is decoded, with %20 becoming a space, while raw_query keeps its escapes. A kept
  // HTTP/1.1 answer has a matching Content-Length and a Date header, but no Connection header.
  ASSERT_TRUE(conn.SendRequest("GET", "/a%20b?x=1%202"));
  auto first = conn.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /a b ?x=1%202 from=loopback body=");
  EXPECT_EQ(first.headers.Get("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(first.headers.Has("Connection"));
  EXPECT_TRUE(first.headers.Has("Date"));

  // A body, then two pipelined requests in one write.
  ASSERT_TRUE(conn.SendRequest("POST", "/p", "hello"));
  EXPECT_EQ(conn.ReadResponse().body, "POST /p ? from=loopback body=hello");
  ASSERT_TRUE(conn.SendRaw(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /two HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().body, "GET /one ? from=loopback body=");
  EXPECT_EQ(conn.ReadResponse().body, "POST /two ? from=loopback body=abc");

  // HEAD: the length of the body that would be sent, and no body.
  ASSERT_TRUE(conn.SendRequest("HEAD", "/h"));
  // head=true tells the reader to expect no body. Content-Length still equals the GET-style Echo
  // text for /h.
  auto head = conn.ReadResponse(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(std::string("HEAD /h ? from=loopback body=").size()));

  // "Connection: close" is honoured.
  ASSERT_TRUE(conn.SendRequest("GET", "/last", "", {{"Connection", "close"}}));
  auto last = conn.ReadResponse();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.headers.Get("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
}

// The first request asks for keep-alive, and its answer echoes Connection: keep-alive. The second
// request does not ask, so the connection ends after it.
TEST(NetServer, Http10ClosesUnlessKeepAliveIsAsked) {
  LocalServer server(Echo);
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRaw("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto kept = conn.ReadResponse();
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.headers.Get("Connection"), "keep-alive");
  ASSERT_TRUE(conn.SendRaw("GET /c HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().body, "GET /c ? from=loopback body=");
  EXPECT_TRUE(conn.WaitClosed());
}

// The handler never reads the 100000-byte body. The server discards it, so the next request on
// this connection is parsed from the right place.
TEST(NetServer, UnreadBodyIsDrainedSoTheConnectionStaysUsable) {
  LocalServer server([](ResponseWriter& w, Request&) { w.Write("ignored the body"); });
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("POST", "/x", std::string(100'000, 'z')));
  EXPECT_EQ(conn.ReadResponse().body, "ignored the body");
  ASSERT_TRUE(conn.SendRequest("GET", "/y"));
  EXPECT_EQ(conn.ReadResponse().status, 200);
}

// A pattern ending in / matches a subtree, and any other pattern matches only its exact path; the
// longest match wins. /api/v1/health/x goes to /api/, /api without a slash falls to /, and /px
// does not match /p.
TEST(NetServeMux, ExactAndSubtreePatternsLongestWins) {
  ServeMux mux;
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request&) { w.Write(name); };
  };
  mux.Handle("/", named("root"));
  mux.Handle("/api/", named("api"));
  mux.Handle("/api/v1/health", named("health"));
  mux.Handle("/p", named("p-exact"));
  mux.Handle("/p/", named("p-tree"));

  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"/", "root"},
                                         {"/favicon", "root"},
                                         {"/api", "root"},
                                         {"/api/", "api"},
                                         {"/api/v1/files", "api"},
                                         {"/api/v1/health", "health"},
                                         {"/api/v1/health/x", "api"},
                                         {"/p", "p-exact"},
                                         {"/p/", "p-tree"},
                                         {"/p/rest/2.0", "p-tree"},
                                         {"/px", "root"}}) {
    auto r = Request::Make("GET", c.path);
    testing::ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    EXPECT_EQ(rec.body(), c.want) << c.path;
  }
}

TEST(NetServeMux, NoMatchIsThePlainText404) {
  ServeMux mux;
  mux.Handle("/api/", [](ResponseWriter& w, Request&) { w.Write("api"); });
  LocalServer server([&mux](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); });
  auto res = Fetch("GET", server.URL("/nothing/here"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
}

// Four malformed requests are tried, each on its own connection: a bad request line, a %zz escape,
// a header line without a colon, and a non-numeric Content-Length. Each must get a 400 and a
// closed connection.
TEST(NetServer, MalformedRequestsGet400AndTheConnectionCloses) {
  LocalServer server(Echo);
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n"}) {
    Connection conn(server.port());
    ASSERT_TRUE(conn.SendRaw(raw));
    auto res = conn.ReadResponse();
    EXPECT_EQ(res.status, 400) << raw;
    EXPECT_EQ(res.body, "400 Bad Request") << raw;
    EXPECT_EQ(res.headers.Get("Connection"), "close") << raw;
    EXPECT_TRUE(conn.WaitClosed()) << raw;
  }
  // The server still serves.
  EXPECT_EQ(Fetch("GET", server.URL("/ok")).status, 200);
}

TEST(NetServer, OversizedHeaderGets431) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  LocalServer server(Echo, options);
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("GET", "/", "", {{"X-Big", std::string(4096, 'a')}}));
  EXPECT_EQ(conn.ReadResponse().status, 431);
  EXPECT_TRUE(conn.WaitClosed());
}

// Both timeouts are 300ms. A connection that sends nothing is closed. The slow client's third
// header line goes out about 350ms after the first (150 plus 200), past the header deadline, so
// its send result is ignored.
TEST(NetServer, SilentOrSlowClientsAreDisconnected) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 300ms;
  LocalServer server(Echo, options);

  Connection silent(server.port());
  EXPECT_TRUE(silent.WaitClosed(5s));

  // Trickling a header does not extend its deadline.
  Connection slow(server.port());
  ASSERT_TRUE(slow.SendRaw("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(slow.SendRaw("X-A: 1\r\n"));
  std::this_thread::sleep_for(200ms);
  slow.SendRaw("X-B: 2\r\n");
  EXPECT_TRUE(slow.WaitClosed(5s));

  // An idle kept-alive connection is closed after idle_timeout.
  Connection idle(server.port());
  ASSERT_TRUE(idle.SendRequest("GET", "/"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  EXPECT_TRUE(idle.WaitClosed(5s));
}

// ReadBody(10) accepts exactly 10 bytes and caches them, so the second call returns the same text.
// The handler maps kTooLarge to 413. The chunked body sends 8 and then 8 bytes, so the limit is
// crossed at the second chunk.
TEST(NetServer, ReadBodyEnforcesItsLimit) {
  LocalServer server([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(10);
    if (!body) {
      w.WriteHeader(body.error().is(Error::Kind::kTooLarge) ? 413 : 500);
      return;
    }
    auto again = r.ReadBody(10);  // cached
    w.Write(*body + "|" + again.value_or("?"));
  });
  EXPECT_EQ(Fetch("POST", server.URL("/"), "0123456789").body, "0123456789|0123456789");
  // Announced length over the limit fails at once.
  EXPECT_EQ(Fetch("POST", server.URL("/"), std::string(11, 'x')).status, 413);
  // A chunked body fails once it grows past the limit.
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().status, 413);
}

// The body follows the head without waiting for a 100 Continue. The final answer shows that all 4
// bytes reached the handler.
TEST(NetServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  LocalServer server(Echo);
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRaw("PUT /u HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                           "Expect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(conn.SendRaw("data"));
  EXPECT_EQ(conn.ReadResponse().body, "PUT /u ? from=loopback body=data");
}

// /stream flushes, and for GET only it waits for release, so "first " can be seen on the wire
// early; with no preset length the answer goes out chunked. /sized sets Content-Length, so its
// flush keeps fixed-length framing. /empty sends 204 without a Content-Length.
TEST(NetServer, FlushStreamsChunkedAndKeepsTheConnection) {
  std::promise<void> release;
  auto released = release.get_future().share();
  LocalServer server([&](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    if (r.path == "/sized") {
      w.header().Set("Content-Length", "10");
      w.Write("01234");
      w.Flush();
      w.Write("56789");
      return;
    }
    if (r.path == "/empty") {
      w.WriteHeader(204);
      w.Write("dropped");
      return;
    }
    w.Write("first ");
    EXPECT_TRUE(w.Flush().has_value());
    if (r.method == "GET") released.wait_for(5s);
    w.Write(std::string(100'000, 'b'));
    w.Write("end");
  });
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("GET", "/stream"));
  // The first part reaches the client while the handler is still running.
  EXPECT_TRUE(conn.WaitFor("first ", 5s));
  release.set_value();
  auto res = conn.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.chunked);
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.body, "first " + std::string(100'000, 'b') + "end");

  ASSERT_TRUE(conn.SendRequest("GET", "/sized"));
  auto sized = conn.ReadResponse();
  EXPECT_FALSE(sized.chunked);
  EXPECT_EQ(sized.body, "0123456789");

  ASSERT_TRUE(conn.SendRequest("GET", "/empty"));
  auto empty = conn.ReadResponse();
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.headers.Has("Content-Length"));

  // A streamed HEAD answer sends no body; the connection stays in step.
  ASSERT_TRUE(conn.SendRequest("HEAD", "/stream"));
  EXPECT_EQ(conn.ReadResponse(/*head=*/true).status, 200);
  ASSERT_TRUE(conn.SendRequest("GET", "/sized"));
  EXPECT_EQ(conn.ReadResponse().body, "0123456789");
}

// Throwing after a flush cuts off the chunked answer without its final chunk. The reader reports
// "truncated chunk size" with status 0, and the connection closes.
TEST(NetServer, AbortedAnswerReachesTheClientTruncated) {
  LocalServer server([](ResponseWriter& w, Request&) {
    w.Write("partial");
    w.Flush();
    throw AbortHandler{};
  });
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("GET", "/"));
  auto res = conn.ReadResponse();
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.error, "truncated chunk size");
  EXPECT_TRUE(conn.WaitClosed());
}

// started makes sure the socket is closed only after the handler is sleeping on r.ctx. That close
// must cancel the context, so SleepFor returns kCanceled well before its 10 seconds.
TEST(NetServer, ClientDisconnectCancelsTheRequestContext) {
  std::promise<Status> outcome;
  std::promise<void> started;
  LocalServer server([&](ResponseWriter&, Request& r) {
    started.set_value();
    outcome.set_value(r.ctx.SleepFor(10s));
  });
  Connection conn(server.port());
  ASSERT_TRUE(conn.SendRequest("GET", "/wait"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  conn.Close();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(Error::Kind::kCanceled));
}

// A port that is already bound gives a bind error message. An address without a port, or with a
// named port, also fails.
TEST(NetServer, ListenAddressesAndErrors) {
  Server a(Echo);
  ASSERT_TRUE(a.Listen("127.0.0.1:0").has_value());
  EXPECT_GT(a.port(), 0);

  Server b(Echo);
  std::string taken = "127.0.0.1:" + std::to_string(a.port());
  auto st = b.Listen(taken);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp " + taken + ": bind: address already in use");

  EXPECT_FALSE(b.Listen("127.0.0.1").has_value());
  EXPECT_FALSE(b.Listen("127.0.0.1:http-alt").has_value());

  // ":0" listens on every address, IPv4 loopback included.
  Server all([](ResponseWriter& w, Request&) { w.Write("all"); });
  ASSERT_TRUE(all.Listen(":0").has_value());
  // Serve runs on a thread, and Close lets it return before the join.
  std::thread serving([&] { (void)all.Serve(); });
  EXPECT_EQ(Fetch("GET", "http://127.0.0.1:" + std::to_string(all.port()) + "/").body, "all");
  all.Close();
  serving.join();
}

}  // namespace
}  // namespace nimbrel::net
