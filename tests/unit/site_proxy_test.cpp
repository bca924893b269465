/*
 * Exercises the site proxy from NewSiteProxy over real loopback HTTP, with the proxy mounted under
 * kPrefix in a ServeMux the way ProxyFront sets it up. Three kinds of upstream site sit behind it.
 * FakeSite records every request and answers with the test's handler, RawSite replies with fixed
 * bytes and then hangs up, and TlsSite speaks TLS with a freshly made certificate. Tests send
 * requests through Fetch or a raw Connection and check the path rewrite, header handling in both
 * directions, streaming, connection reuse and retry. They also check that upstream errors become a
 * 502 with a log line on stderr, and that TLS verification follows the trust file TrustOnly sets
 * through the environment.
 */
#include "app/site_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/serve_mux.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace nimbrel::app {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::Fetch;
using testing::LocalServer;

// Mount point of the proxy; the part of a request path after it is what the site receives.
constexpr char kPrefix[] = "/app-nimbrel/api/v1/p";

// What the site received.
struct Received {
  std::string method;
  std::string target;
  std::string path;
  net::Headers headers;
  std::string body;
  // Peer address of the proxy's connection to the site; equal values across requests mean the same
  // connection was reused.
  std::string remote_addr;
};

// A site that records every request and answers with a handler of the test.
class FakeSite {
 public:
  // A null handler makes every answer the default JSON {"errno":0}.
  explicit FakeSite(net::Handler answer = nullptr)
      : answer_(std::move(answer)),
        server_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {}

  std::string origin() const { return server_.URL(); }
  int port() const { return server_.port(); }
  // Returns a copy taken under the lock, since the server thread may still be appending.
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    // Bodies up to 64 << 20 bytes are read before the request is recorded; a failed read is stored
    // as "<error>" so that tests still see the request.
    auto body = r.ReadBody(64 << 20);
    {
      std::lock_guard lock(mu_);
      received_.push_back({r.method, r.target, r.path, r.headers, body.value_or("<error>"),
                           r.remote_addr});
    }
    if (answer_) {
      answer_(w, r);
    } else {
      w.header().Set("Content-Type", "application/json");
      w.Write("{\"errno\":0}\n");
    }
  }

  net::Handler answer_;
  std::mutex mu_;
  std::vector<Received> received_;
  // Declared last, so it is built after the mutex and log its handler uses and destroyed before
  // them.
  LocalServer server_;
};

// A site that answers every connection with fixed bytes, then hangs up.
class RawSite {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back.
  explicit RawSite(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      // Accepts until the listening socket is shut down. For each connection it reads up to the
      // blank line that ends the request head (or until EOF), ignores any body, sends the fixed
      // answer and closes.
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // Shutting the socket down makes the blocked accept fail, so the thread's loop ends and join
  // returns.
  ~RawSite() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// Our service's front: the proxy mounted the way startup mounts it.
class ProxyFront {
 public:
  explicit ProxyFront(const std::string& origin) : server_(Mux(origin)) {}
  std::string URL(const std::string& target) const { return server_.URL(target); }
  int port() const { return server_.port(); }

 private:
  static net::Handler Mux(const std::string& origin) {
    auto proxy = NewSiteProxy(std::string(kPrefix) + "/ ", origin);
    EXPECT_TRUE(proxy.has_value());
    auto mux = std::make_shared<net::ServeMux>();
    // Both the bare prefix and every path below it are routed to the same proxy.
    mux->Handle(kPrefix, *proxy);
    mux->Handle(std::string(kPrefix) + "/", *proxy);
    // The shared_ptr keeps the mux alive for as long as the server holds this handler.
    return [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
  }
  LocalServer server_;
};

TEST(SiteProxy, RewritesThePathAndKeepsTheQuery) {
  FakeSite site;
  ProxyFront front(site.origin());
  struct Case {
    std::string in;
    std::string out;
  };
  // Each suffix is fetched through the proxy, and the target the site saw is compared. An empty
  // path becomes "/", and the query is left as sent. An escaped %2F in the path is decoded to a
  // real slash before the path is escaped again, which also escapes ( ) ! and *.
  for (const Case& c : std::vector<Case>{
           {"", "/"},
           {"/", "/"},
           {"/rest/2.0/xpan/file?method=list&dir=%2Fa%20b", "/rest/2.0/xpan/file?method=list&dir=%2Fa%20b"},
           {"/a%2Fb/c%20d", "/a/b/c%20d"},  // escaped afresh from the decoded path
           {"/x(1)!*", "/x%281%29%21%2A"},
       }) {
    auto res = Fetch("GET", front.URL(kPrefix + c.in));
    EXPECT_EQ(res.status, 200) << c.in;
    EXPECT_EQ(res.body, "{\"errno\":0}\n") << c.in;
    ASSERT_FALSE(site.received().empty());
    EXPECT_EQ(site.received().back().target, c.out) << c.in;
  }
}

TEST(SiteProxy, ForwardsHeadersTheWayAReverseProxyDoes) {
  FakeSite site;
  ProxyFront front(site.origin());
  // Headers a reverse proxy must drop (the hop-by-hop ones, including X-Hop because Connection
  // names it) mixed with headers it must pass on.
  auto res = Fetch("GET", front.URL(std::string(kPrefix) + "/h"), "",
                   {{"Host", "nas.local:10780"},
                    {"X-Forwarded-For", "203.0.113.7"},
                    {"Connection", "keep-alive, X-Hop"},
                    {"X-Hop", "dropped"},
                    {"Keep-Alive", "timeout=5"},
                    {"Proxy-Authorization", "Basic xyz"},
                    {"Cookie", "BDUSS=abc"},
                    {"X-Custom", "kept"}});
  ASSERT_EQ(res.status, 200);
  auto got = site.received().back();
  // Host is replaced by the site's own host and port, and the client's loopback address is
  // appended to any existing X-Forwarded-For.
  EXPECT_EQ(got.headers.Get("Host"), "127.0.0.1:" + std::to_string(site.port()));
  EXPECT_EQ(got.headers.Get("X-Forwarded-For"), "203.0.113.7, 127.0.0.1");
  EXPECT_EQ(got.headers.Get("Cookie"), "BDUSS=abc");
  EXPECT_EQ(got.headers.Get("X-Custom"), "kept");
  // User-Agent is in this list too: the client sent none, and the proxy is expected not to add
  // one.
  for (const char* gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "User-Agent"}) {
    EXPECT_FALSE(got.headers.Has(gone)) << gone;
  }
  EXPECT_NE(got.headers.Get("Connection"), "keep-alive, X-Hop");

  // Without a prior value the header holds just the client's address.
  Fetch("GET", front.URL(kPrefix));
  EXPECT_EQ(site.received().back().headers.Get("X-Forwarded-For"), "127.0.0.1");
}

TEST(SiteProxy, PassesStatusesHeadersAndBodiesBack) {
  // Answers 404 for /missing and 503 otherwise, with two Set-Cookie values and a body naming the
  // method.
  FakeSite site([](net::ResponseWriter& w, net::Request& r) {
    w.header().Add("Set-Cookie", "a=1");
    w.header().Add("Set-Cookie", "b=2");
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(r.path == "/missing" ? 404 : 503);
    w.Write("site says " + r.method);
  });
  ProxyFront front(site.origin());
  auto res = Fetch("GET", front.URL(std::string(kPrefix) + "/missing"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "site says GET");
  // Repeated headers must come back as separate values in their original order.
  EXPECT_EQ(res.headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto post = Fetch("POST", front.URL(std::string(kPrefix) + "/busy"), "{\"x\":1}",
                    {{"Content-Type", "application/json"}});
  EXPECT_EQ(post.status, 503);
  EXPECT_EQ(post.body, "site says POST");
  EXPECT_EQ(site.received().back().body, "{\"x\":1}");

  // HEAD keeps the announced length and carries no body.
  Connection conn(front.port());
  ASSERT_TRUE(conn.SendRequest("HEAD", std::string(kPrefix) + "/missing"));
  auto head = conn.ReadResponse(/*head=*/true);
  EXPECT_EQ(head.status, 404);
  // 14 is the length of "site says HEAD". The proxy keeps that length although no body follows,
  // and the next GET on the same connection shows that no stray bytes were left behind.
  EXPECT_EQ(head.headers.Get("Content-Length"), "14");
  ASSERT_TRUE(conn.SendRequest("GET", std::string(kPrefix) + "/missing"));
  EXPECT_EQ(conn.ReadResponse().body, "site says GET");
}

TEST(SiteProxy, DropsHopByHopHeadersOfTheAnswer) {
  // The answer's Connection header names X-Secret-Hop, so that header, Keep-Alive and Connection
  // itself must all be removed while X-Kept passes.
  RawSite site(
      "HTTP/1.1 200 OK\r\nConnection: close, X-Secret-Hop\r\nX-Secret-Hop: 1\r\n"
      "Keep-Alive: timeout=5\r\nX-Kept: 2\r\nContent-Length: 2\r\n\r\nok");
  ProxyFront front(site.origin());
  auto res = Fetch("GET", front.URL(kPrefix));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.headers.Get("X-Kept"), "2");
  EXPECT_FALSE(res.headers.Has("X-Secret-Hop"));
  EXPECT_FALSE(res.headers.Has("Keep-Alive"));
  EXPECT_FALSE(res.headers.Has("Connection"));
}

TEST(SiteProxy, StreamsLargeAnswersAndUploadsBothWays) {
  std::promise<void> release;
  auto released = release.get_future().share();
  const std::string big(3 << 20, 'x');
  // /stream writes 15 bytes, flushes, then waits up to 10 s for the test before sending 64 blocks
  // of 64 KiB. /sized sends big with its length, and any other path answers with the size of the
  // body it read.
  FakeSite site([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/stream") {
      w.Write("head-of-stream ");
      w.Flush();
      released.wait_for(10s);
      for (int i = 0; i < 64; ++i) w.Write(std::string(64 << 10, static_cast<char>('a' + i % 26)));
      return;
    }
    if (r.path == "/sized") {
      w.header().Set("Content-Length", std::to_string(big.size()));
      w.Write(big);
      return;
    }
    w.Write("got " + std::to_string(r.ReadBody(64 << 20).value_or("").size()));
  });
  ProxyFront front(site.origin());

  // The first part reaches the client while the site is still producing.
  Connection conn(front.port());
  ASSERT_TRUE(conn.SendRequest("GET", std::string(kPrefix) + "/stream"));
  // The first 15 bytes must arrive before release is set, which shows the proxy forwards flushed
  // data instead of holding back the whole answer.
  EXPECT_TRUE(conn.WaitFor("head-of-stream ", 5s));
  release.set_value();
  auto streamed = conn.ReadResponse();
  ASSERT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.chunked);
  EXPECT_EQ(streamed.body.size(), 15u + 64u * (64 << 10));
  // The last block is i = 63, written with 'a' + 63 % 26 = 'a' + 11 = 'l' and starting at byte 15
  // + 63 * 65536.
  EXPECT_EQ(streamed.body.substr(15 + 63 * (64 << 10), 3), "lll");

  ASSERT_TRUE(conn.SendRequest("GET", std::string(kPrefix) + "/sized"));
  auto sized = conn.ReadResponse();
  // A known length is passed on as Content-Length rather than turned into a chunked answer.
  EXPECT_FALSE(sized.chunked);
  EXPECT_EQ(sized.body == big, true);

  // Uploads: announced length and chunked.
  ASSERT_TRUE(conn.SendRequest("PUT", std::string(kPrefix) + "/up", big));
  EXPECT_EQ(conn.ReadResponse().body, "got " + std::to_string(big.size()));
  EXPECT_EQ(site.received().back().body == big, true);
  // A chunked upload of 5 + 6 = 11 bytes must reach the site whole and still marked as chunked.
  ASSERT_TRUE(conn.SendRaw("POST " + std::string(kPrefix) +
                           "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().body, "got 11");
  EXPECT_EQ(site.received().back().body, "hello world");
  EXPECT_EQ(site.received().back().headers.Get("Transfer-Encoding"), "chunked");
}

TEST(SiteProxy, ReusesConnectionsToTheSite) {
  FakeSite site;
  ProxyFront front(site.origin());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch("GET", front.URL(std::string(kPrefix) + "/r")).status, 200);
  }
  auto got = site.received();
  ASSERT_EQ(got.size(), 3u);
  // The first and third requests came from the same peer address, i.e. over the same connection.
  EXPECT_EQ(got[0].remote_addr, got[2].remote_addr);
}

TEST(SiteProxy, RetriesOnceWhenAKeptConnectionWasClosedByTheSite) {
  // Announces nothing about closing, then closes after every answer.
  RawSite site("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // Each answer leaves the proxy holding a connection the site has already closed. All three
  // requests must still succeed, so the proxy has to retry on a fresh connection.
  ProxyFront front(site.origin());
  for (int i = 0; i < 3; ++i) {
    auto res = Fetch("GET", front.URL(kPrefix));
    EXPECT_EQ(res.status, 200) << i;
    EXPECT_EQ(res.body, "ok") << i;
  }
}

TEST(SiteProxy, UnreachableSiteGets502AndALogLineWithoutSecrets) {
  int dead_port;
  {
    // A server started and destroyed inside the scope leaves a port with no listener, so dialing
    // it is refused.
    LocalServer gone([](net::ResponseWriter&, net::Request&) {});
    dead_port = gone.port();
  }
  ProxyFront front("http://127.0.0.1:" + std::to_string(dead_port));
  ::testing::internal::CaptureStderr();
  // The token in the query must not appear in the captured log.
  auto res = Fetch("GET", front.URL(std::string(kPrefix) + "/x?access_token=SECRET123"));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "");
  EXPECT_NE(log.find("http: proxy error: dial tcp 127.0.0.1:" + std::to_string(dead_port) +
                     ": connect: connection refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET123"), std::string::npos);
}

TEST(SiteProxy, SiteBreakingOffMidAnswerTruncatesTheClientAnswer) {
  // Two answers that stop early: a Content-Length of 100 with only 9 bytes sent, and a chunked
  // body that never sends its final zero-length chunk.
  for (std::string answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nonly this\r\n"}) {
    RawSite site(answer);
    ProxyFront front(site.origin());
    ::testing::internal::CaptureStderr();
    Connection conn(front.port());
    ASSERT_TRUE(conn.SendRequest("GET", std::string(kPrefix) + "/"));
    auto res = conn.ReadResponse();
    std::string log = ::testing::internal::GetCapturedStderr();
    // The proxy has already begun the answer, so all it can do is cut the connection; the client
    // sees no complete answer, hence status 0, and a closed socket.
    EXPECT_EQ(res.status, 0) << answer;  // never a complete answer
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_NE(log.find("http: proxy error: unexpected EOF"), std::string::npos) << log;
  }
}

TEST(SiteProxy, ClientGoingAwayEndsTheExchangeWithTheSite) {
  std::promise<void> site_saw_cancel;
  std::atomic<bool> reported{false};
  // Keeps writing 16 KiB every 10 ms until its context ends or a write or flush fails, then
  // fulfils the promise.
  FakeSite site([&](net::ResponseWriter& w, net::Request& r) {
    while (!r.ctx.Done()) {
      if (!w.Write(std::string(16 << 10, 'z')) || !w.Flush()) break;
      (void)r.ctx.SleepFor(10ms);
    }
    // exchange ensures set_value runs only once, since a second call on the same promise throws.
    if (!reported.exchange(true)) site_saw_cancel.set_value();
  });
  ProxyFront front(site.origin());
  {
    Connection conn(front.port());
    ASSERT_TRUE(conn.SendRequest("GET", std::string(kPrefix) + "/endless"));
    ASSERT_TRUE(conn.WaitFor("zzzz", 5s));
  }
  // Leaving the scope above closes the client's connection; the site must then see its exchange
  // end within 10 s.
  EXPECT_EQ(site_saw_cancel.get_future().wait_for(10s), std::future_status::ready);
}

// A TLS site on 127.0.0.1 with a fresh self-signed certificate whose only
// name is the IP address 127.0.0.1; it notes the server name the client
// asked for and answers "secure".
class TlsSite {
 public:
  TlsSite() {
    // A P-256 key and a self-signed certificate; the version value 2 means X.509 v3, valid from an
    // hour ago to an hour from now.
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test site"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    // Written as PEM so that TrustOnly can point SSL_CERT_FILE at it.
    FILE* f = std::fopen(dir_.Sub("site.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references, so the local ones are released here.
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsSite() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  // A file that trusts this site's certificate.
  std::string cert_file() const { return dir_.Sub("site.pem"); }
  int port() const { return port_; }
  std::string server_name() {
    std::lock_guard lock(mu_);
    return server_name_;
  }

 private:
  void Serve() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      int accepted = SSL_accept(ssl);
      // The requested server name is kept whatever the handshake's result, so a name sent in a
      // handshake that then fails verification is still recorded; a null result (no name sent)
      // leaves the old value.
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
        std::lock_guard lock(mu_);
        server_name_ = sni;
      }
      if (accepted == 1) {
        char buf[4096];
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        // Connection: close tells the proxy not to reuse this connection, which is closed right
        // after the answer.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
      // Clears OpenSSL's error queue for this thread so that errors from a failed handshake do not
      // linger into the next connection.
      ERR_clear_error();
    }
  }

  testing::TempDir dir_;
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string server_name_;
};

// SSL_CERT_FILE names `file` while this lives (the proxy reads it when it
// first dials the site).
class TrustOnly {
 public:
  // Overwrites any existing value, and the destructor removes the variable rather than restoring
  // an earlier value.
  explicit TrustOnly(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustOnly() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(SiteProxy, SpeaksTlsAndVerifiesTheSite) {
  TlsSite site;
  std::string port = std::to_string(site.port());

  {
    TrustOnly trust(site.cert_file());
    ProxyFront front("https://127.0.0.1:" + port);
    auto ok = Fetch("GET", front.URL(std::string(kPrefix) + "/s"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "secure");
  }

  struct Case {
    std::string trust;   // certificate file in force
    std::string origin;
    std::string log;     // expected in the proxy's log line
  };
  testing::TempDir empty;
  empty.WriteFile("none.pem", "");
  // In each case verification fails, for two different reasons: the name localhost is not in the
  // certificate, and an empty trust file trusts nothing.
  for (const Case& c : std::vector<Case>{
           // The certificate names 127.0.0.1, not localhost; the name still goes out as SNI.
           {site.cert_file(), "https://localhost:" + port, "hostname mismatch"},
           {empty.Sub("none.pem"), "https://127.0.0.1:" + port, "self-signed certificate"},
       }) {
    TrustOnly trust(c.trust);
    ProxyFront front(c.origin);
    ::testing::internal::CaptureStderr();
    auto res = Fetch("GET", front.URL(std::string(kPrefix) + "/s"));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 502) << c.origin;
    EXPECT_EQ(res.body, "");
    EXPECT_NE(log.find("http: proxy error: tls: failed to verify certificate: " + c.log),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(site.server_name(), "localhost");
}

TEST(SiteProxy, RejectsTargetsThatAreNotHttpOrigins) {
  // Rejected are a target with no scheme, one with a non-HTTP scheme, one with an empty host and
  // one with a port above 65535; a bracketed IPv6 host with a port is accepted.
  for (const char* bad : {"pan.baidu.com", "ftp://pan.baidu.com", "https://", "http://h:99999"}) {
    EXPECT_FALSE(NewSiteProxy(kPrefix, bad).has_value()) << bad;
  }
  EXPECT_TRUE(NewSiteProxy(kPrefix, "https://pan.baidu.com").has_value());
  EXPECT_TRUE(NewSiteProxy(kPrefix, "http://[::1]:8080").has_value());
}

}  // namespace
}  // namespace nimbrel::app
