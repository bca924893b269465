/*
 * Implements the request side of the HTTP types: case-insensitive header lookup, turning a raw
 * request target into a decoded path and a parsed query, reading the body once under a size cap,
 * cookie lookup and building requests for tests. SetTarget decodes the path with UnescapePath and
 * parses the query with query::Parse. ReadBody pulls from the BodyReader in 16 KiB pieces and
 * keeps a successful result in the request. StatusText and NotFound serve the response side.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>

namespace nimbrel::net {
namespace {

// Value of one hex digit in either case, or -1 for any other byte, which UnescapePath treats as a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL path; "+" stays "+".
Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The high digit is tested only when two bytes follow the '%', and the low digit only when the
    // high one is valid. A trailing "%4" fails with invalid URL escape "%4" because substr stops
    // at the end, while "%2F" appends '/'.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo < 0) {
      return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A whole body held in memory (Request::Make).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string text) : text_(std::move(text)) {}
  // Copies at most `n` of the remaining bytes and advances; once pos_ reaches the end every call
  // returns 0, which signals the end of the body.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

Error TooLarge(std::size_t limit) {
  return Error("http: request body too large (limit " + std::to_string(limit) + " bytes)",
               Error::Kind::kTooLarge);
}

}  // namespace

// Folding is ASCII only: just 'A'..'Z' are lowered by adding 32, so bytes above 127 must match
// exactly. Strings of different length fail at once.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

// Deletes and then appends, so the new field moves to the end of the arrival order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Status Request::SetTarget(std::string raw_target) {
  target = std::move(raw_target);
  std::string_view t = target;
  // The asterisk form carries no query, so any query left from an earlier target is cleared.
  if (t == "*") {
    path.assign(1, '*');
    raw_query.clear();
    query.clear();
    return {};
  }
  // Absolute form: drop "scheme://authority".
  if (!t.starts_with("/")) {
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return Fail("invalid request target " + std::string(t.substr(0, 64)));
    }
    t.remove_prefix(scheme + 3);
    auto slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  std::string_view raw_path = t;
  raw_query.clear();
  // The query is split off before decoding, so an escaped "%3F" stays in the path and never starts
  // a query.
  if (auto q = t.find('?'); q != std::string_view::npos) {
    raw_path = t.substr(0, q);
    raw_query = std::string(t.substr(q + 1));
  }
  auto decoded = UnescapePath(raw_path);
  if (!decoded) return Fail(decoded.error());
  // An empty decoded path, from "" or a bare "?x", becomes "/".
  path = decoded->empty() ? "/" : std::move(*decoded);
  query = query::Parse(raw_query);
  return {};
}

Result<std::string> Request::ReadBody(std::size_t limit) {
  if (cached_body_) return *cached_body_;
  std::string text;
  if (body) {
    // An announced length above the limit fails before any byte is read. The running check below
    // still bounds bodies whose length was unannounced (-1) or wrong: the chunk that would push
    // the text past the limit fails the call before it is appended.
    if (content_length > 0 && static_cast<std::uint64_t>(content_length) > limit) {
      return Fail(TooLarge(limit));
    }
    if (content_length > 0) text.reserve(static_cast<std::size_t>(content_length));
    char buf[16 << 10];
    for (;;) {
      auto n = body->Read(buf, sizeof buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (text.size() + *n > limit) return Fail(TooLarge(limit));
      text.append(buf, *n);
    }
  }
  // Only a successful read is cached; a null `body` caches "".
  cached_body_ = std::move(text);
  return *cached_body_;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  // Searches every Cookie header in order and, within each, every ';'-separated pair; names match
  // exactly and case-sensitively, and pairs without '=' are skipped. Leading spaces of a pair,
  // trailing spaces of the value and one pair of enclosing double quotes are dropped: in `a=1;
  // b="x y" ` the cookie "b" is `x y`.
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  // A target that SetTarget rejects is kept verbatim as both target and path, so a request can
  // still be built from it.
  if (!r.SetTarget(target)) {
    r.target = target;
    r.path = target;
  }
  r.remote_addr = "192.0.2.1:1234";
  r.content_length = static_cast<std::int64_t>(body.size());
  if (!body.empty()) r.body = std::make_shared<StringBodyReader>(std::move(body));
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

// The headers are set before WriteHeader because they cannot change once the status is written.
void NotFound(ResponseWriter& w, Request&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace nimbrel::net
