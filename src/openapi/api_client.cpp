/*
 * Turns an OperationCall into one HTTP request and its answer into a result. Execute merges the
 * path's fixed query with the call's parameters, takes the base URL from the configuration by
 * operation id, and builds either a url-encoded form body or a streamed multipart body.
 * MultipartBody::Read hands out the head, the borrowed file bytes and the tail in order. The body
 * is built before the headers so that the multipart boundary can go into Content-Type. Transport
 * failures come back as plain errors, and statuses of 300 or above come back as
 * GenericOpenAPIErrors.
 */
#include "openapi/api_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/path.h"

namespace nimbrel::openapi {
namespace {

// Accept header for the announced values: "application/json" alone when it
// is among them, else all of them joined with ",".
std::string SelectHeaderAccept(const std::vector<std::string>& accepts) {
  // The comparison ignores case, so "Application/JSON" also selects the bare value, but
  // "application/json; charset=UTF-8" does not equal it and is passed through unchanged as the
  // joined list.
  for (const auto& a : accepts) {
    std::string lower = a;
    // The lambda takes unsigned char because std::tolower on a negative char is undefined.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "application/json") return "application/json";
  }
  return fmt::format("{}", fmt::join(accepts, ","));
}

// 30 random bytes become a 60-character lowercase hex boundary; the file bytes are never scanned
// for it, so its uniqueness rests on that randomness alone.
std::string RandomBoundary() {
  std::array<unsigned char, 30> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Quotes a name for a Content-Disposition parameter.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // A backslash or quote gets a backslash before it: a"b becomes a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A multipart/form-data body sent straight from the caller's buffer: the
// plain fields and the part head, the file's bytes, then the closing line.
struct MultipartBody {
  std::string head;
  std::string_view content;
  std::string tail;
  std::size_t offset = 0;  // bytes already handed out

  // The total of the three pieces, announced as the body length before any Read call.
  std::int64_t size() const {
    return static_cast<std::int64_t>(head.size() + content.size() + tail.size());
  }

  // Treats head, content and tail as one stream and copies up to n bytes from offset, crossing
  // piece boundaries when needed; it returns 0 once everything has been handed out. Example: head
  // 100, content 50, tail 40, offset 90 and n 80 take 10 bytes from head, 50 from content and 20
  // from tail, leaving offset at 170.
  std::size_t Read(char* buf, std::size_t n) {
    std::size_t done = 0;
    std::size_t piece_start = 0;  // offset of the current piece in the body
    for (std::string_view piece : {std::string_view(head), content, std::string_view(tail)}) {
      std::size_t piece_end = piece_start + piece.size();
      // Pieces that end at or before offset are skipped, and once the buffer is full no later
      // piece is touched.
      if (offset < piece_end && done < n) {
        std::size_t take = std::min(n - done, piece_end - offset);
        // offset is at least piece_start here, because any earlier piece was either consumed to
        // its end or the buffer filled first.
        std::memcpy(buf + done, piece.data() + (offset - piece_start), take);
        done += take;
        offset += take;
      }
      // piece_start advances for skipped pieces too, so it always equals the piece's position in
      // the whole body.
      piece_start = piece_end;
    }
    return done;
  }
};

// Only the dashed boundary lines, the part heads and the field values are copied into head; the
// file bytes are referenced, so file->part.content must outlive the request.
std::shared_ptr<MultipartBody> BuildMultipart(const std::string& boundary, const query::Values& form,
                                              const std::optional<MultipartFile>& file) {
  auto body = std::make_shared<MultipartBody>();
  std::string& out = body->head;
  bool first = true;
  auto open_part = [&] {
    // The first delimiter has no leading CRLF; on later ones the CRLF ends the previous part's
    // value.
    out += first ? "--" : "\r\n--";
    out += boundary;
    out += "\r\n";
    first = false;
  };
  for (const auto& [key, value] : form) {
    open_part();
    out += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", EscapeQuotes(key));
    out += value;
  }
  if (file) {
    open_part();
    out += fmt::format(
        "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        EscapeQuotes(file->field), EscapeQuotes(path::Base(file->part.name)));
    body->content = file->part.content;
  }
  // With no fields and no file the whole body is "--<boundary>--\r\n"; otherwise the leading CRLF
  // ends the last part.
  body->tail = first ? "--" + boundary + "--\r\n" : "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace

// Absent values add nothing, and integers are written in decimal, so -5 becomes "-5".
void AddParam(query::Values& values, const char* key, const std::optional<std::string>& value) {
  if (value) values.emplace_back(key, *value);
}

void AddParam(query::Values& values, const char* key, const std::optional<std::int32_t>& value) {
  if (value) values.emplace_back(key, std::to_string(*value));
}

std::unexpected<APIError> GenericFail(std::string message, const net::ClientResponse& response) {
  // message is copied into generic before it is moved into the Error below; reversing the two
  // would leave generic.error empty.
  GenericOpenAPIError generic{.error = message, .body = response.body};
  return std::unexpected<APIError>(APIError{nimbrel::Error(std::move(message)), std::move(generic)});
}

APIResult<std::optional<BodyFormat>> DetectBodyFormat(const net::ClientResponse& response) {
  static const RE2 kXML("(?i:(?:application|text)/xml)");
  static const RE2 kJSON(R"((?i:(?:application|text)/(?:vnd\.[^;]+\+)?json))");
  // The empty-body test comes first, so an empty body succeeds with nullopt whatever its
  // Content-Type.
  if (response.body.empty()) return std::nullopt;
  std::string type = response.headers.Get("Content-Type");
  // PartialMatch accepts parameters: "application/json; charset=UTF-8" gives kJSON and "text/xml"
  // gives kXML. XML is tried first.
  if (RE2::PartialMatch(type, kXML)) return BodyFormat::kXML;
  if (RE2::PartialMatch(type, kJSON)) return BodyFormat::kJSON;
  return GenericFail("undefined response type", response);
}

APIClient::APIClient(Configuration config) : config_(std::move(config)) {}

APIResult<net::ClientResponse> APIClient::Execute(const Context& ctx,
                                                  const OperationCall& call) const {
  net::ClientRequest req;
  req.method = call.method;

  // Address: the fixed query merged with the parameters, all keys sorted.
  std::string_view path = call.path;
  query::Values values;
  // The fixed query from the path goes first and the call's parameters are appended after it.
  if (auto q = path.find('?'); q != std::string_view::npos) {
    values = query::Parse(path.substr(q + 1));
    path = path.substr(0, q);
  }
  values.insert(values.end(), call.query.begin(), call.query.end());
  // Yields an empty base when the operation's server list is empty.
  req.url = config_.ServerURLFor(call.operation_id);
  req.url += path;
  if (!values.empty()) {
    req.url += '?';
    req.url += query::Encode(values);
  }

  std::string content_type = call.content_type;
  std::shared_ptr<MultipartBody> multipart;
  if (call.content_type.starts_with("multipart/form-data")) {
    std::string boundary = RandomBoundary();
    multipart = BuildMultipart(boundary, call.form, call.file);
    content_type = "multipart/form-data; boundary=" + boundary;
    // The lambda holds the shared_ptr, so the body lives as long as req.body_source does.
    req.body_source = [multipart](char* buf, std::size_t n) -> Result<std::size_t> {
      return multipart->Read(buf, n);
    };
    req.body_length = multipart->size();
  } else if (call.content_type.starts_with("application/x-www-form-urlencoded") &&
             !call.form.empty()) {
    req.body = query::Encode(call.form);
  }
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (!call.accepts.empty()) req.headers.Set("Accept", SelectHeaderAccept(call.accepts));
  for (const auto& [name, value] : config_.DefaultHeader) req.headers.Add(name, value);
  req.headers.Set("User-Agent", config_.UserAgent);

  // A null HTTPClient falls back to the process default.
  net::HttpClient& http = config_.HTTPClient != nullptr ? *config_.HTTPClient : net::DefaultHttpClient();
  auto resp = http.Do(ctx, req);
  // Transport failures carry no generic part.
  if (!resp) return APIFail(resp.error());
  // Every status below 300, including 1xx, counts as success; the status text becomes the message.
  if (resp->status >= 300) return GenericFail(resp->status_text, *resp);
  return std::move(*resp);
}

}  // namespace nimbrel::openapi
