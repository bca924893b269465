/*
 * Answers a request with one embedded file using HTTP caching and range rules. ServeFile first
 * sets the validator and cache headers, then checks the conditional headers, parsing entity-tag
 * lists and HTTP dates, and may stop there with 304 or 412. Only after that does it pick the
 * content type. For GET or HEAD with a Range header still valid under If-Range, it cuts a single
 * byte range for a 206 or refuses with 416. Error answers go through a writer that first removes
 * the file's length and validator headers.
 */
#include "web/static_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "web/http_date.h"

namespace nimbrel::web {
namespace {

// Searched linearly after the extension is lower-cased; the first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
}};

// Only spaces and tabs are trimmed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a list of entity tags ("\"a\", W/\"b\"", or "*") into its members,
// each kept with its W/ prefix and quotes. Stops at the first malformed one.
std::vector<std::string_view> ParseETagList(std::string_view list) {
  std::vector<std::string_view> tags;
  list = Trim(list);
  while (!list.empty()) {
    if (list.front() == '*') {
      tags.push_back(list.substr(0, 1));
      list.remove_prefix(1);
    } else {
      // `open` skips a W/ prefix, and the tag runs to the next quote, so W/"x,y" is one member
      // that keeps its prefix.
      const std::size_t open = list.starts_with("W/") ? 2 : 0;
      if (list.size() <= open || list[open] != '"') break;
      const std::size_t close = list.find('"', open + 1);
      if (close == std::string_view::npos) break;
      tags.push_back(list.substr(0, close + 1));
      list.remove_prefix(close + 1);
    }
    list = Trim(list);
    if (list.empty()) break;
    // A missing comma between members ends the list; members already read are kept, so `"a" "b"`
    // yields only "a".
    if (list.front() != ',') break;
    list = Trim(list.substr(1));
  }
  return tags;
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

// Whether any member of `header` matches `etag`: "*" matches everything;
// strong comparison refuses weak tags on either side.
bool AnyTagMatches(std::string_view header, std::string_view etag, bool strong) {
  for (std::string_view tag : ParseETagList(header)) {
    if (tag == "*") return true;
    // Under strong comparison, a weak tag on either side never matches, even with identical text.
    // Weak comparison looks only at the quoted part, so W/"v1" matches "v1".
    if (strong && (IsWeak(tag) || IsWeak(etag))) continue;
    if (Opaque(tag) == Opaque(etag)) return true;
  }
  return false;
}

enum class Precondition { kProceed, kNotModified, kFailed };

// RFC 9110 section 13.2.2, in its order.
Precondition EvaluatePreconditions(const net::Request& r, const EmbeddedFile& file) {
  const net::Headers& h = r.headers;
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // If-Unmodified-Since is consulted only when If-Match is absent. An unparsable date or an
  // unknown modification time (0) lets it pass.
  if (h.Has("If-Match")) {
    // "If-Match: *" passes even when the file has no ETag.
    if (!AnyTagMatches(h.Get("If-Match"), file.etag, /*strong=*/true)) return Precondition::kFailed;
  } else if (auto since = ParseHTTPDate(h.Get("If-Unmodified-Since"));
             since && file.modified != 0 && file.modified > *since) {
    return Precondition::kFailed;
  }
  // If-Modified-Since is ignored whenever If-None-Match is present. A matching tag gives 304 for
  // GET and HEAD and 412 for any other method.
  if (h.Has("If-None-Match")) {
    if (AnyTagMatches(h.Get("If-None-Match"), file.etag, /*strong=*/false)) {
      return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (get_or_head && file.modified != 0) {
    // Equal times count as unchanged: modified 1000 and since 1000 gives 304.
    if (auto since = ParseHTTPDate(h.Get("If-Modified-Since")); since && file.modified <= *since) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kProceed;
}

// If-Range: the range applies only while the validator still names this
// version of the file (a strong tag, or exactly its modification time).
bool RangeStillApplies(const net::Request& r, const EmbeddedFile& file) {
  const std::string if_range = std::string(Trim(r.headers.Get("If-Range")));
  // Without If-Range, any Range header applies.
  if (if_range.empty()) return true;
  // An entity tag must match strongly and byte for byte; a weak tag on either side means the whole
  // file is sent instead of the range.
  if (if_range.starts_with('"') || if_range.starts_with("W/")) {
    return !IsWeak(if_range) && !IsWeak(file.etag) && if_range == file.etag;
  }
  const auto date = ParseHTTPDate(if_range);
  // The date must equal the modification time exactly, so a client naming any other time gets the
  // full body.
  return date && file.modified != 0 && *date == file.modified;
}

std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars accepts neither a sign nor whitespace, and overflow sets an error code; the end
  // check rejects trailing characters, so "5x" fails.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// kWhole means the Range header is ignored and the full file goes out with 200.
enum class RangeOutcome { kWhole, kPartial, kMalformed, kUnsatisfiable };

// Reads a Range header ("bytes=0-99", "bytes=100-", "bytes=-50") against a
// file of `size` bytes.
RangeOutcome ParseRange(std::string_view header, std::uint64_t size, ByteRange* out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeOutcome::kMalformed;
  const std::string_view spec = Trim(header.substr(kUnit.size()));
  // Several ranges such as "bytes=0-1,5-6" are not split up; the comma alone sends the whole file.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kMalformed;
  const std::string_view first = Trim(spec.substr(0, dash));
  const std::string_view last = Trim(spec.substr(dash + 1));
  if (first.empty()) {  // suffix: the last N bytes
    const auto suffix = ParseDigits(last);
    if (!suffix) return RangeOutcome::kMalformed;
    // Example with a 100-byte file: "-50" gives start 50 and length 50, and "-500" is clamped to
    // all 100 bytes from 0. "-0" or an empty file is unsatisfiable.
    if (*suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    out->length = std::min(*suffix, size);
    out->start = size - out->length;
    return RangeOutcome::kPartial;
  }
  const auto start = ParseDigits(first);
  if (!start) return RangeOutcome::kMalformed;
  // An open end defaults to the last byte; for an empty file it is 0, and the start check below
  // then refuses every range.
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    const auto parsed = ParseDigits(last);
    // A reversed range such as "bytes=9-5" counts as malformed, not unsatisfiable.
    if (!parsed || *parsed < *start) return RangeOutcome::kMalformed;
    // An end past the file is clamped: size 100 with "bytes=90-200" ends at 99.
    end = std::min(*parsed, end);
  }
  // Checked after clamping. Here start is below size and the parsed end is at least start, so end
  // - start + 1 cannot underflow.
  if (*start >= size) return RangeOutcome::kUnsatisfiable;
  out->start = *start;
  out->length = end - *start + 1;
  return RangeOutcome::kPartial;
}

void WritePlainError(net::ResponseWriter& w, int status, std::string_view text) {
  net::Headers& h = w.header();
  h.Del("Content-Length");
  h.Del("ETag");
  h.Del("Last-Modified");
  h.Del("Cache-Control");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  std::string ext = path::Ext(name);
  // Lower-casing makes "LOGO.PNG" find the image/png entry.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [known, type] : kContentTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

void ServeFile(net::ResponseWriter& w, const net::Request& r, const EmbeddedFile& file) {
  net::Headers& h = w.header();
  if (!file.etag.empty()) h.Set("ETag", file.etag);
  // These are set before the precondition check, so a 304 carries the ETag, Last-Modified and
  // Cache-Control too.
  if (file.modified != 0) h.Set("Last-Modified", FormatHTTPDate(file.modified));
  // Keys have no leading slash, so only files under "assets/" are cached for a year; everything
  // else, index.html included, must revalidate.
  h.Set("Cache-Control", file.path.starts_with("assets/") ? "public, max-age=31536000, immutable"
                                                           : "no-cache");

  switch (EvaluatePreconditions(r, file)) {
    case Precondition::kNotModified:
      // A 304 goes out with no body and no Content-Length.
      w.WriteHeader(304);
      return;
    case Precondition::kFailed:
      // WritePlainError strips the validators just set and writes its own text.
      WritePlainError(w, 412, "precondition failed");
      return;
    case Precondition::kProceed:
      break;
  }

  // Set only after the preconditions, so 304 and 412 answers carry no file type or Accept-Ranges.
  h.Set("Content-Type", ContentTypeFor(file.path));
  h.Set("Accept-Ranges", "bytes");
  const std::uint64_t size = file.content.size();
  std::string_view body = file.content;
  int status = 200;

  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // Ranges apply only to GET and HEAD, and only while If-Range holds; otherwise the whole body
  // goes out with 200.
  if (get_or_head && r.headers.Has("Range") && RangeStillApplies(r, file)) {
    ByteRange range;
    switch (ParseRange(r.headers.Get("Range"), size, &range)) {
      case RangeOutcome::kMalformed:
        WritePlainError(w, 416, "invalid range");
        return;
      case RangeOutcome::kUnsatisfiable:
        // Set before WritePlainError, which keeps Content-Range.
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        WritePlainError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeOutcome::kPartial:
        status = 206;
        body = body.substr(range.start, range.length);
        // Example: size 100 with "bytes=90-200" sends substr(90, 10) with "bytes 90-99/100".
        h.Set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                   std::to_string(range.start + range.length - 1) + "/" +
                                   std::to_string(size));
        break;
      case RangeOutcome::kWhole:
        break;
    }
  }

  // The length is that of the chosen slice; a HEAD answer reports the length its GET would send.
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD" && !body.empty()) (void)w.Write(body);
}

}  // namespace nimbrel::web
