/*
 * Tests the web UI handler built from a table of embedded files. The cases cover routing a path to
 * a file, to the index page or to a 404; the redirect away from index.html; fallbacks when the
 * table is empty or lacks the index; caching and validator headers; conditional requests; and byte
 * ranges. It also checks content types by extension, and both formatting and parsing of HTTP
 * dates. The last test runs against the table actually built into the binary. Every request goes
 * through Serve, which records the handler's answer for inspection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/response_recorder.h"
#include "web/embedded_file.h"
#include "web/handler.h"
#include "web/http_date.h"
#include "web/static_file.h"

namespace nimbrel::web {
namespace {

using testing::ResponseRecorder;

// The page names /assets/app-1a2b.js, which kTree holds, so the page and its asset stay
// consistent.
constexpr std::string_view kIndex =
    "<!doctype html><script type=\"module\" src=\"/assets/app-1a2b.js\"></script>";
constexpr std::int64_t kModified = 1711958400;  // Mon, 01 Apr 2024 08:00:00 GMT
constexpr std::string_view kDateOfModified = "Mon, 01 Apr 2024 08:00:00 GMT";

// Each entry gives a path without a leading slash, the body, a quoted ETag and a modification time
// in Unix seconds. The script body is ten bytes long so that range offsets are easy to count.
const EmbeddedFile kTree[] = {
    {"index.html", kIndex, "\"idx\"", kModified},
    {"favicon.ico", "ICON", "\"ico\"", kModified},
    {"assets/app-1a2b.js", "0123456789", "\"js\"", kModified},
    {"assets/app-1a2b.css", "body{}", "\"css\"", kModified},
};

// Headers are set in the given order on a fresh request. The recorder that comes back holds the
// status, headers and body for the checks.
ResponseRecorder Serve(const net::Handler& handler, const std::string& method,
                       const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request r = net::Request::Make(method, target);
  for (const auto& [name, value] : headers) r.headers.Set(name, value);
  ResponseRecorder rec;
  handler(rec, r);
  return rec;
}

// A path with no file behind it gets the page as HTML, even "/favicon" without its extension.
// Paths under /assets/, /api/ and /@vite, and paths that climb above the root with "..", get the
// plain 404 instead. "//" and "./" are cleaned up before lookup.
TEST(WebUIHandler, RoutesPathsToFilesIndexOrNotFound) {
  const net::Handler handler = NewHandler(kTree);
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string index(kIndex);
  const std::string not_found = "404 page not found\n";
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", index},
      // Client-side routes get the page itself.
      {"/sync", 200, "text/html; charset=utf-8", index},
      {"/some/deep/route", 200, "text/html; charset=utf-8", index},
      {"/favicon", 200, "text/html; charset=utf-8", index},
      {"/a.b/files", 200, "text/html; charset=utf-8", index},
      {"/favicon.ico", 200, "image/x-icon", "ICON"},
      {"/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8", "0123456789"},
      {"/assets/app-1a2b.css", 200, "text/css; charset=utf-8", "body{}"},
      {"//assets/./app-1a2b.css", 200, "text/css; charset=utf-8", "body{}"},
      // A missing asset must not turn into the page: the browser would run HTML as script.
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", not_found},
      {"/../../etc/passwd.txt", 404, "text/plain; charset=utf-8", not_found},
      {"/api/v1/nothing", 404, "text/plain; charset=utf-8", not_found},
      {"/@vite", 404, "text/plain; charset=utf-8", not_found},
      {"/@vite/client", 404, "text/plain; charset=utf-8", not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ResponseRecorder rec = Serve(handler, "GET", c.target);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.headers().Get("Content-Type"), c.content_type);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// The redirect drops only the trailing "index.html" and keeps the query and any percent escapes. A
// leading "//" collapses to one slash, so Location cannot be read as another host.
TEST(WebUIHandler, IndexPageMovesToItsDirectory) {
  const net::Handler handler = NewHandler(kTree);
  const struct {
    std::string target, location;
  } cases[] = {
      {"/index.html", "/"},
      {"/index.html?x=1", "/?x=1"},
      {"/deep/index.html", "/deep/"},
      {"/a%20b/index.html", "/a%20b/"},
      {"//evil.example/index.html", "/evil.example/"},  // never a protocol-relative redirect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ResponseRecorder rec = Serve(handler, "GET", c.target);
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.headers().Get("Location"), c.location);
  }
}

// With no files at all, every path gets 503 whose body has no newline. When only the index is
// missing, a client route gets 503 with a newline and "/" gets 404, while files that exist are
// still served.
TEST(WebUIHandler, FallbacksWithoutAssetsOrIndex) {
  const net::Handler no_assets = NewHandler(std::span<const EmbeddedFile>{});
  for (const char* target : {"/", "/files", "/assets/app.js"}) {
    const ResponseRecorder rec = Serve(no_assets, "GET", target);
    EXPECT_EQ(rec.status(), 503) << target;
    EXPECT_EQ(rec.body(), "frontend assets not embedded") << target;
  }

  const EmbeddedFile without_index[] = {{"favicon.ico", "ICON", "\"ico\"", 0}};
  const net::Handler handler = NewHandler(without_index);
  ResponseRecorder rec = Serve(handler, "GET", "/files");
  EXPECT_EQ(rec.status(), 503);
  EXPECT_EQ(rec.body(), "frontend index not found\n");
  EXPECT_EQ(Serve(handler, "GET", "/").status(), 404);
  EXPECT_EQ(Serve(handler, "GET", "/favicon.ico").body(), "ICON");
}

// Hashed assets may be cached for a long time as immutable, and their ETag and Last-Modified come
// from the table entry. HEAD reports the same Content-Length as GET but sends no body.
TEST(WebUIHandler, FileAnswersCarryValidatorsAndCaching) {
  const net::Handler handler = NewHandler(kTree);
  const ResponseRecorder asset = Serve(handler, "GET", "/assets/app-1a2b.js");
  EXPECT_EQ(asset.headers().Get("ETag"), "\"js\"");
  EXPECT_EQ(asset.headers().Get("Last-Modified"), kDateOfModified);
  EXPECT_EQ(asset.headers().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(asset.headers().Get("Content-Length"), "10");
  EXPECT_EQ(asset.headers().Get("Cache-Control"), "public, max-age=31536000, immutable");
  // The page names the current assets, so it is always revalidated.
  EXPECT_EQ(Serve(handler, "GET", "/").headers().Get("Cache-Control"), "no-cache");

  const ResponseRecorder head = Serve(handler, "HEAD", "/assets/app-1a2b.js");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.headers().Get("Content-Length"), "10");
  EXPECT_EQ(head.body(), "");
}

// If-None-Match compares weakly (a W/ tag still matches) and accepts lists and "*"; when it is
// sent it decides alone, even with If-Modified-Since present. A match gives 304 for GET and HEAD
// but 412 for other methods. If-Match compares strongly, so its W/ form fails. An
// If-Modified-Since date that cannot be read is ignored.
TEST(WebUIHandler, ConditionalRequests) {
  const net::Handler handler = NewHandler(kTree);
  const std::string target = "/assets/app-1a2b.js";
  const struct {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"same etag", "GET", {{"If-None-Match", "\"js\""}}, 304},
      {"weak form of the etag", "GET", {{"If-None-Match", "W/\"js\""}}, 304},
      {"etag in a list", "GET", {{"If-None-Match", "\"old\", \"js\""}}, 304},
      {"any etag", "GET", {{"If-None-Match", "*"}}, 304},
      {"other etag", "GET", {{"If-None-Match", "\"old\""}}, 200},
      {"unchanged since", "GET", {{"If-Modified-Since", std::string(kDateOfModified)}}, 304},
      {"changed since", "GET", {{"If-Modified-Since", "Mon, 01 Apr 2024 07:59:59 GMT"}}, 200},
      {"unreadable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      // If-None-Match decides alone when both are sent.
      {"etag over date",
       "GET",
       {{"If-None-Match", "\"old\""}, {"If-Modified-Since", std::string(kDateOfModified)}},
       200},
      {"head", "HEAD", {{"If-None-Match", "\"js\""}}, 304},
      {"post with same etag", "POST", {{"If-None-Match", "\"js\""}}, 412},
      {"if-match other", "GET", {{"If-Match", "\"old\""}}, 412},
      {"if-match weak", "GET", {{"If-Match", "W/\"js\""}}, 412},
      {"if-match same", "GET", {{"If-Match", "\"js\""}}, 200},
      {"unmodified since before", "GET",
       {{"If-Unmodified-Since", "Sun, 31 Mar 2024 00:00:00 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseRecorder rec = Serve(handler, c.method, target, c.headers);
    EXPECT_EQ(rec.status(), c.status);
    // A 304 repeats the ETag but carries neither a body nor a Content-Type.
    if (c.status == 304) {
      EXPECT_EQ(rec.body(), "");
      EXPECT_EQ(rec.headers().Get("ETag"), "\"js\"");
      EXPECT_FALSE(rec.headers().Has("Content-Type"));
    }
    if (c.status == 200) {
      EXPECT_EQ(rec.body(), "0123456789");
    }
  }
}

TEST(WebUIHandler, ByteRanges) {
  const net::Handler handler = NewHandler(kTree);
  const struct {
    std::string range;
    std::string if_range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-3", "", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", "", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", "", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", "", 206, "bytes 5-9/10", "56789"},
      {"bytes=-20", "", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", "", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0", "", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=5-2", "", 416, "", "invalid range\n"},
      {"bytes=x-2", "", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", "", 416, "", "invalid range\n"},
      {"items=0-3", "", 416, "", "invalid range\n"},
      // Several ranges: the whole file.
      {"bytes=0-1,4-5", "", 200, "", "0123456789"},
      // If-Range: the range only while the validator still names this file.
      {"bytes=0-3", "\"js\"", 206, "bytes 0-3/10", "0123"},
      {"bytes=0-3", "\"old\"", 200, "", "0123456789"},
      {"bytes=0-3", "W/\"js\"", 200, "", "0123456789"},
      {"bytes=0-3", std::string(kDateOfModified), 206, "bytes 0-3/10", "0123"},
      {"bytes=0-3", "Sun, 31 Mar 2024 00:00:00 GMT", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " / " + c.if_range);
    std::vector<std::pair<std::string, std::string>> headers = {{"Range", c.range}};
    if (!c.if_range.empty()) headers.emplace_back("If-Range", c.if_range);
    const ResponseRecorder rec = Serve(handler, "GET", "/assets/app-1a2b.js", headers);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.headers().Get("Content-Range"), c.content_range);
    EXPECT_EQ(rec.body(), c.body);
    // For 200 and 206 answers, Content-Length must equal the number of bytes actually sent.
    if (c.status != 416) {
      EXPECT_EQ(rec.headers().Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// The extension is matched without regard to case, as "LOGO.PNG" shows. An unknown or missing
// extension gets application/octet-stream.
TEST(WebUIHandler, ContentTypeByExtension) {
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("assets/LOGO.PNG"), "image/png");
  EXPECT_EQ(ContentTypeFor("favicon.svg"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("blob.bin"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("README"), "application/octet-stream");
}

// Formatting always yields the form with a comma and a four-digit year.
TEST(HTTPDate, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(kModified), kDateOfModified);
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");

  constexpr std::int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  // All three accepted forms of the same moment parse to the same number of seconds, including the
  // one with a two-digit year.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), kRfcExample);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), kRfcExample);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), kRfcExample);
  EXPECT_EQ(ParseHTTPDate(kDateOfModified), kModified);
  // Trailing text, an impossible day, an unknown month and an hour of 25 are each rejected with
  // nullopt rather than being normalised.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
}

// The table built into this binary: whatever the page references is there.
TEST(WebUIHandler, EmbeddedBuildServesWhatItsPageReferences) {
  // NewHandler with no argument serves the built-in table, so this test is skipped when that table
  // is empty.
  if (EmbeddedUIFiles().empty()) GTEST_SKIP() << "built without the web UI";
  const net::Handler handler = NewHandler();
  const ResponseRecorder page = Serve(handler, "GET", "/");
  ASSERT_EQ(page.status(), 200);
  const std::string& html = page.body();
  int assets = 0;
  // Each match points at the opening quote of a value that starts with "/assets/". The target runs
  // up to the next quote, so src="/assets/app-1a2b.js" yields /assets/app-1a2b.js. Searching again
  // from at+1 moves on to the next reference.
  for (std::size_t at = html.find("\"/assets/"); at != std::string::npos;
       at = html.find("\"/assets/", at + 1)) {
    const std::size_t end = html.find('"', at + 1);
    const std::string target = html.substr(at + 1, end - at - 1);
    SCOPED_TRACE(target);
    const ResponseRecorder asset = Serve(handler, "GET", target);
    EXPECT_EQ(asset.status(), 200);
    EXPECT_FALSE(asset.body().empty());
    ++assets;
  }
  EXPECT_GE(assets, 2);  // the script and the stylesheet
}

}  // namespace
}  // namespace nimbrel::web
