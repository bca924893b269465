/*
 * Tests HttpClient against a loopback Server that runs on a background thread and routes through a
 * ServeMux filled in SetUp. Req builds requests aimed at that server. The tests check headers and
 * bodies in both directions, streamed request bodies and redirects. They also check cancellation,
 * deadlines and client time limits, errors from response handlers, masking of the access_token
 * value in error text, the optional cookie jar, and concurrent use of one client.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/serve_mux.h"
#include "net/server.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few endpoints that exercise the client.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reflects the request: its method, its content length and chosen request headers come back as
    // X- headers. The body is returned as received. Status 201 tells this answer apart from a
    // default 200.
    mux_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadBody();
      w.header().Set("X-Method", r.method);
      w.header().Set("X-Agent", r.headers.Get("User-Agent"));
      w.header().Set("X-Custom", r.headers.Get("X-Custom"));
      w.header().Set("X-Length", std::to_string(r.content_length));
      w.header().Set("X-Cookie", r.headers.Get("Cookie"));
      w.header().Set("X-Content-Type", r.headers.Get("Content-Type"));
      w.WriteHeader(201);
      (void)w.Write(body ? *body : "read failed");
    });
    // The Location carries a query, so after the redirect is followed final_url differs from the
    // requested URL.
    mux_.Handle("/redirect", [](ResponseWriter& w, Request&) {
      w.header().Set("Location", "/echo?from=redirect");
      w.WriteHeader(302);
    });
    // Redirects to itself, so following it can only end at the client's redirect limit.
    mux_.Handle("/loop", [](ResponseWriter& w, Request&) {
      w.header().Set("Location", "/loop");
      w.WriteHeader(302);
    });
    mux_.Handle("/slow", [](ResponseWriter& w, Request& r) {
      (void)r.ctx.SleepFor(5s);
      (void)w.Write("late");
    });
    // Announces 100000 bytes but flushes only 1000 and then stalls, so the client is still reading
    // the body when the test cancels.
    mux_.Handle("/trickle", [](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Length", "100000");
      (void)w.Write(std::string(1000, 'x'));
      (void)w.Flush();
      (void)r.ctx.SleepFor(5s);
    });
    mux_.Handle("/set-cookie", [](ResponseWriter& w, Request&) {
      w.header().Set("Set-Cookie", "sid=abc; Path=/");
      (void)w.Write("ok");
    });
    server_ = std::make_unique<Server>([this](ResponseWriter& w, Request& r) { mux_.ServeHTTP(w, r); });
    // Port 0 lets the system choose a free port. Serve runs on its own thread, so TearDown closes
    // the server before joining that thread.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    server_->Close();
    thread_.join();
  }

  ClientRequest Req(std::string method, std::string path) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    return r;
  }

  ServeMux mux_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string base_;
};

TEST_F(HttpClientTest, SendsHeadersAndBodiesAndReadsTheAnswer) {
  HttpClient client;
  auto get = Req("GET", "/echo");
  get.headers.Set("X-Custom", "v1");
  auto resp = client.Do(Context::Background(), get);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  EXPECT_EQ(resp->headers.Get("X-Method"), "GET");
  EXPECT_EQ(resp->headers.Get("X-Custom"), "v1");
  // No User-Agent was set on the request, so this value is the one the client adds itself.
  EXPECT_EQ(resp->headers.Get("X-Agent"), "nimbrel-http-client/1.0");
  EXPECT_EQ(resp->final_url, base_ + "/echo");

  auto post = Req("POST", "/echo");
  post.body = "a=1&b=2";
  post.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  resp = client.Do(Context::Background(), post);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "a=1&b=2");
  EXPECT_EQ(resp->headers.Get("X-Length"), "7");
  // The 7-byte form body reaches the server with Content-Length 7, and /echo returns it, so the
  // answer's length is 7 too.
  EXPECT_EQ(resp->content_length, 7);

  // No body type the caller did not ask for.
  auto bare = Req("POST", "/echo");
  resp = client.Do(Context::Background(), bare);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("X-Content-Type"), "");
  EXPECT_EQ(resp->headers.Get("X-Length"), "0");
}

TEST_F(HttpClientTest, StreamsRequestBodiesWithAndWithoutALength) {
  HttpClient client;
  // The body is sent twice: once with its length announced and once with -1, for an unknown
  // length. Each run must echo all 300000 bytes unchanged.
  for (std::int64_t announced : {std::int64_t{300000}, std::int64_t{-1}}) {
    std::string data(300000, 'q');
    std::size_t at = 0;
    auto req = Req("PUT", "/echo");
    req.body_length = announced;
    // Copies at most n bytes from the unread part of data and advances at; once all bytes are
    // taken it returns 0.
    req.body_source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
      std::size_t take = std::min(n, data.size() - at);
      std::memcpy(buf, data.data() + at, take);
      at += take;
      return take;
    };
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->headers.Get("X-Method"), "PUT");
    EXPECT_EQ(resp->body, data);
  }
}

// final_url reports the address after the Location is followed. With follow_redirects off, the 302
// and its Location come back as the answer. A self-redirect fails after 10 redirects.
TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalAddress) {
  HttpClient client;
  auto resp = client.Do(Context::Background(), Req("GET", "/redirect"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->final_url, base_ + "/echo?from=redirect");

  auto no_follow = Req("GET", "/redirect");
  no_follow.follow_redirects = false;
  resp = client.Do(Context::Background(), no_follow);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/echo?from=redirect");

  auto loop = client.Do(Context::Background(), Req("GET", "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Get \"" + base_ + "/loop\": stopped after 10 redirects");
}

// A second thread cancels after 100ms while /slow sleeps. The error names the method and URL, with
// the access_token value replaced by ***.
TEST_F(HttpClientTest, CancellationAbortsWhileWaitingForTheHead) {
  HttpClient client;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto resp = client.Do(ctx, Req("GET", "/slow?access_token=secret"));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(Error::Kind::kCanceled));
  EXPECT_EQ(resp.error().message(), "Get \"" + base_ + "/slow?access_token=***\": context canceled");
}

// The cancel happens inside on_body, after the head has arrived. The error is then the plain
// context text, without the method and URL prefix used above.
TEST_F(HttpClientTest, CancellationInTheBodyGivesTheBareContextError) {
  HttpClient client;
  Context ctx = Context::WithCancel(Context::Background());
  std::size_t received = 0;
  ResponseHandler handler;
  handler.on_body = [&](std::string_view chunk) -> Status {
    received += chunk.size();
    ctx.Cancel();
    return {};
  };
  auto resp = client.Do(ctx, Req("GET", "/trickle"), handler);
  ASSERT_FALSE(resp);
  EXPECT_GT(received, 0u);
  EXPECT_TRUE(resp.error().is(Error::Kind::kCanceled));
  EXPECT_EQ(resp.error().message(), "context canceled");
}

TEST_F(HttpClientTest, DeadlinesAndTheClientTimeLimit) {
  HttpClient client;
  auto resp = client.Do(Context::WithTimeout(Context::Background(), 100ms), Req("GET", "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(Error::Kind::kDeadlineExceeded));
  EXPECT_EQ(resp.error().message(), "Get \"" + base_ + "/slow\": context deadline exceeded");

  // A per-client time limit reports the same error kind as a context deadline, but its message
  // mentions Client.Timeout.
  HttpClient limited(HttpClientOptions{.timeout = 100ms});
  resp = limited.Do(Context::Background(), Req("GET", "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(Error::Kind::kDeadlineExceeded));
  EXPECT_NE(resp.error().message().find("Client.Timeout exceeded"), std::string::npos);

  // An already expired context sends nothing.
  Context gone = Context::WithTimeout(Context::Background(), 0ms);
  resp = client.Do(gone, Req("GET", "/echo"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(Error::Kind::kDeadlineExceeded));
}

// An error returned by on_head ends Do, and its message comes back without a method or URL prefix.
TEST_F(HttpClientTest, HandlerErrorsAbortAndComeBackUnchanged) {
  HttpClient client;
  ResponseHandler handler;
  handler.on_head = [](const ClientResponse& head) -> Status {
    return Fail("refused " + head.status_text);
  };
  auto resp = client.Do(Context::Background(), Req("GET", "/echo"), handler);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "refused 201 Created");
}

TEST_F(HttpClientTest, TransportErrorsNeverShowTheAccessToken) {
  HttpClient client;
  // A port that was just closed refuses connections.
  std::string url;
  {
    Server closed([](ResponseWriter&, Request&) {});
    ASSERT_TRUE(closed.Listen("127.0.0.1:0"));
    // The server is destroyed when this block ends. The URL keeps other query parameters, so the
    // test can check that only the token value is masked.
    url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x?a=1&access_token=121.secret&b=2";
  }
  ClientRequest req;
  req.url = url;
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message().find("121.secret"), std::string::npos) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("Get \"http://127.0.0.1:")) << resp.error().message();
  EXPECT_NE(resp.error().message().find("access_token=***&b=2\": "), std::string::npos);
}

// Both clients visit /set-cookie. Only the client built with cookie_jar sends sid=abc back, so
// cookies are not shared between clients.
TEST_F(HttpClientTest, CookieJarIsPerClientAndOptional) {
  HttpClient with_jar(HttpClientOptions{.cookie_jar = true});
  HttpClient without;
  for (HttpClient* c : {&with_jar, &without}) {
    ASSERT_TRUE(c->Do(Context::Background(), Req("GET", "/set-cookie")));
  }
  auto resp = with_jar.Do(Context::Background(), Req("GET", "/echo"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("X-Cookie"), "sid=abc");
  resp = without.Do(Context::Background(), Req("GET", "/echo"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("X-Cookie"), "");
}

// Eight threads each send ten requests through one client, and all 80 must get 201.
TEST_F(HttpClientTest, SharedClientServesConcurrentRequests) {
  HttpClient client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto r = client.Do(Context::Background(), Req("GET", "/echo"));
        if (r && r->status == 201) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

// Methods are spelled with only the first letter capitalised, as in the "Get" error prefixes
// checked above.
TEST(MethodForErrors, UsesGoSpelling) {
  EXPECT_EQ(MethodForErrors("GET"), "Get");
  EXPECT_EQ(MethodForErrors("POST"), "Post");
}

}  // namespace
}  // namespace nimbrel::net
