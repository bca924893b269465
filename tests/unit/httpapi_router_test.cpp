/*
 * Tests for the HTTP API router and its request and response helpers. Each router test builds a
 * router from a Dependencies object, sends a synthetic request through serve, and checks the
 * status, body and Content-Type held by a ResponseRecorder. demoDeps holds only a demo Pan client,
 * so no session gate applies. gatedDeps adds an authorization service with no stored session, so
 * gated paths answer 401. Table tests cover path gating, integer query parsing, the session
 * cookie, JSON body decoding and the error responders.
 */
#include "httpapi/router.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/service.h"
#include "httpapi/request.h"
#include "httpapi/respond.h"
#include "pan/mock_client.h"
#include "support/response_recorder.h"
#include "support/temp_dir.h"

namespace nimbrel::httpapi {
namespace {

using testing::ResponseRecorder;

// Every JSON answer must carry this type, including the empty 204 answer to OPTIONS; the not-found
// tests assert that it is absent.
constexpr const char* kJSONType = "application/json; charset=utf-8";

// Runs one request through the handler synchronously and returns the recorder, so each call starts
// from an empty status, empty headers and an empty body.
ResponseRecorder serve(const net::Handler& router, const std::string& method, const std::string& target,
                       const std::string& body = "") {
  net::Request r = net::Request::Make(method, target, body);
  ResponseRecorder rec;
  router(rec, r);
  return rec;
}

std::shared_ptr<Dependencies> demoDeps() {
  auto deps = std::make_shared<Dependencies>();
  deps->Pan = pan::NewDemoClient();
  return deps;
}

// Dependencies with a configured authorization service, which turns the
// gate on. No session is stored, so every gated request is refused.
std::shared_ptr<Dependencies> gatedDeps() {
  // Static, so every call shares one temporary directory that stays alive for the rest of the test
  // run.
  static const testing::TempDir dir;
  config::OAuthConfig cfg;
  cfg.ClientID = "client-id";
  cfg.ClientSecret = "client-secret";
  auto deps = demoDeps();
  deps->Auth = auth::NewService(cfg, dir.Sub("session.json"), global::CloudHosts{});
  return deps;
}

TEST(RouterTest, HealthAnswersAnyMethodWithoutSession) {
  auto router = NewRouter(gatedDeps());
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto rec = serve(router, method, "/api/v1/health");
    EXPECT_EQ(rec.status(), 200) << method;
    EXPECT_EQ(rec.body(), "{\"status\":\"ok\"}\n") << method;
    EXPECT_EQ(rec.headers().Get("Content-Type"), kJSONType);
  }
}

// Even gated paths, including a nested run path, get an empty 204 here rather than a 401, and the
// answer is still typed as JSON.
TEST(RouterTest, OptionsAnswers204BeforeTheGate) {
  auto router = NewRouter(gatedDeps());
  for (const char* path : {"/api/v1/files", "/api/v1/user/profile", "/api/v1/sync/tasks/x/run"}) {
    auto rec = serve(router, "OPTIONS", path);
    EXPECT_EQ(rec.status(), 204) << path;
    EXPECT_EQ(rec.body(), "") << path;
    EXPECT_EQ(rec.headers().Get("Content-Type"), kJSONType) << path;
  }
}

// Matching is exact and case-sensitive, so a trailing slash, a capitalised segment and the bare
// /api/ prefix all fall through to the plain-text not-found answer instead of a JSON error.
TEST(RouterTest, UnknownPathsGetThePlainNotFound) {
  auto router = NewRouter(demoDeps());
  for (const char* path : {"/api/v1/files/", "/api/v1/nope", "/api/v1/Health", "/api/"}) {
    auto rec = serve(router, "GET", path);
    EXPECT_EQ(rec.status(), 404) << path;
    EXPECT_EQ(rec.body(), "404 page not found\n") << path;
    EXPECT_NE(rec.headers().Get("Content-Type"), kJSONType) << path;
  }
}

// Each route whose service is left unset in demoDeps answers 503, with a JSON error naming that
// service.
TEST(RouterTest, ServicesNotYetBuiltAnswer503) {
  struct Case {
    const char* method;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/localfs/roots", "local filesystem resolver is not configured"},
      {"POST", "/api/v1/upload", "transfer service is not configured"},
      {"GET", "/api/v1/transfers", "transfer service is not configured"},
      {"POST", "/api/v1/share/save", "share service is not configured"},
      {"GET", "/api/v1/sync/tasks", "sync service is not configured"},
      {"POST", "/api/v1/sync/tasks/abc/run", "sync service is not configured"},
  };
  auto router = NewRouter(demoDeps());
  for (const auto& c : cases) {
    auto rec = serve(router, c.method, c.path);
    EXPECT_EQ(rec.status(), 503) << c.path;
    EXPECT_EQ(rec.json(), Json({{"error", c.message}})) << c.path;
  }
}

TEST(RouterTest, NoAuthorizationServiceMeansNoGate) {
  auto router = NewRouter(demoDeps());
  EXPECT_EQ(serve(router, "GET", "/api/v1/files").status(), 200);
  Dependencies none;
  EXPECT_FALSE(none.requiresBrowserSession("/api/v1/files"));
}

TEST(RouterTest, GateTurnsAwayRequestsWithoutSession) {
  auto router = NewRouter(gatedDeps());
  auto rec = serve(router, "GET", "/api/v1/files");
  EXPECT_EQ(rec.status(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"not logged in\"}\n");
  EXPECT_EQ(rec.headers().Get("Content-Type"), kJSONType);

  // The gate runs before the method check.
  EXPECT_EQ(serve(router, "GET", "/api/v1/files/rename").status(), 401);
  // Open paths reach their handlers.
  EXPECT_EQ(serve(router, "GET", "/api/v1/auth/logout").status(), 204);
}

// Gating depends only on the path. Under /api/v1, only exact health and the five listed auth paths
// are open; near misses such as /health/, /Health or /auth/other are gated. The two paths outside
// that prefix are not gated.
TEST(RouterTest, RequiresBrowserSessionTable) {
  auto deps = gatedDeps();
  struct Case {
    const char* path;
    bool gated;
  };
  const Case cases[] = {
      {"/api/v1/health", false},        {"/api/v1/auth/login", false},
      {"/api/v1/auth/logout", false},   {"/api/v1/auth/status", false},
      {"/api/v1/auth/callback", false}, {"/api/v1/auth/exchange", false},
      {"/api/v1/auth/other", true},     {"/api/v1/health/", true},
      {"/api/v1/Health", true},         {"/api/v1/user/profile", true},
      {"/api/v1/files", true},          {"/api/v1/sync/tasks/a/run", true},
      {"/other", false},                {"/api", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deps->requiresBrowserSession(c.path), c.gated) << c.path;
}

// The default 7 is returned unless the value is a plain decimal, optionally signed, that fits in
// int64. %20 3 %20 yields 3, so spaces are trimmed, and %2B4 yields +4. 1.5, 0x10, 3a, - and --1
// all fall back to 7. The first n wins over a repeat. 9223372036854775807 is accepted, but one
// more falls back.
TEST(RequestTest, ParseIntParamTable) {
  struct Case {
    const char* query;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 7},           {"n=", 7},         {"n=abc", 7},   {"n=%203%20", 3},  {"n=-2", -2},
      {"n=%2B4", 4},     {"n=1.5", 7},      {"n=-", 7},     {"n=--1", 7},      {"n=0x10", 7},
      {"n=12&n=5", 12},  {"n=3a", 7},       {"m=4", 7},     {"n=9223372036854775807", 9223372036854775807},
      {"n=9223372036854775808", 7},         {"n=-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    net::Request r = net::Request::Make("GET", std::string("/x?") + c.query);
    EXPECT_EQ(parseIntParam(r, "n", 7), c.want) << c.query;
  }
}

// A request with no Cookie header yields an empty token. When the session cookie is repeated, the
// first occurrence wins, and unrelated cookies before it are skipped.
TEST(RequestTest, BrowserSessionTokenTakesTheFirstCookie) {
  net::Request none = net::Request::Make("GET", "/");
  EXPECT_EQ(browserSessionToken(none), "");
  net::Request r = net::Request::Make("GET", "/");
  r.headers.Add("Cookie", "other=x; nimbrel_session=tok-1; nimbrel_session=tok-2");
  EXPECT_EQ(browserSessionToken(r), "tok-1");
}

// Field calls chain. A null value leaves the target unchanged, as gone keeps its value. Once a
// field fails, its error is kept: the later int64 read of name does not replace the message. The
// failed target also stays untouched, so big keeps 5 because 18446744073709551615 is above int64.
TEST(RequestTest, BodyDecoderReadsFieldsAndKeepsTheFirstFailure) {
  net::Request r = net::Request::Make(
      "POST", "/x", R"({"name":"a","tags":["x","y"],"count":-3,"on":true,"gone":null,"big":18446744073709551615})");
  std::string name = "keep", gone = "keep";
  std::vector<std::string> tags;
  std::int64_t count = 0, big = 5;
  bool on = false;
  BodyDecoder body(r);
  body.Field("name", name).Field("tags", tags).Field("count", count).Field("on", on).Field("gone", gone);
  EXPECT_FALSE(body.error());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(count, -3);
  EXPECT_TRUE(on);
  EXPECT_EQ(gone, "keep");

  body.Field("big", big).Field("name", count).Field("name", name);
  ASSERT_TRUE(body.error());
  EXPECT_EQ(body.error()->message(), "json: field \"big\" is out of range");
  EXPECT_EQ(big, 5);

  net::Request wrong = net::Request::Make("POST", "/x", R"({"on":"yes"})");
  BodyDecoder typed(wrong);
  typed.Field("on", on);
  ASSERT_TRUE(typed.error());
  EXPECT_EQ(typed.error()->message(), "json: field \"on\" must be a boolean, not string");
  ResponseRecorder rec;
  EXPECT_TRUE(typed.RespondIfFailed(rec, "invalid request body"));
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.json(), Json({{"error", "invalid request body"}}));
}

TEST(RespondTest, ErrorsAreOneEscapedObjectPerLine) {
  ResponseRecorder rec;
  respondError(rec, 400, "bad <path> & more");
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.body(), "{\"error\":\"bad \\u003cpath\\u003e \\u0026 more\"}\n");
}

// On success nothing is written, so status stays 0, and false is returned. On failure a 400 with
// the error text is written and true is returned, so a handler can return at once.
TEST(RespondTest, PathErrorWritesOnlyOnFailure) {
  ResponseRecorder ok;
  EXPECT_FALSE(respondPathError(ok, Result<std::string>("/mnt/a")));
  EXPECT_EQ(ok.status(), 0);
  EXPECT_EQ(ok.body(), "");

  ResponseRecorder bad;
  EXPECT_TRUE(respondPathError(bad, Status(Fail("path is outside the allowed roots"))));
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.json(), Json({{"error", "path is outside the allowed roots"}}));
}

}  // namespace
}  // namespace nimbrel::httpapi
