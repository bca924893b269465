/*
 * Implements the reverse proxy as one SiteProxy shared by the handler closure. Serve builds the
 * upstream request head once, takes a connection and calls Exchange. Exchange sends the head and
 * body through SendBody, then reads the answer's header with a Beast parser over UpstreamStream.
 * Serve copies the header without hop-by-hop fields, and CopyBody streams the body and returns a
 * reusable connection to the pool. Failures before the status is written become 502; later ones
 * abort the handler.
 */
#include "app/site_proxy.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "net/upstream.h"

namespace nimbrel::app {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using net::EqualFold;

// Longest the site may stay silent before the exchange is given up.
constexpr auto kStallTimeout = 5min;
// Bytes moved per read while streaming a body through.
constexpr std::size_t kCopyBytes = 64 << 10;
// Largest header block accepted from the site.
constexpr std::uint32_t kMaxUpstreamHeaderBytes = 1 << 20;

// Header fields that describe one connection and are never forwarded, in
// either direction, together with every field the Connection header names.
class HopByHop {
 public:
  // Splits each Connection value on commas and trims each token, so "close, X-Foo" lists "close"
  // and "X-Foo", and empty tokens are skipped. The tokens view the caller's strings, which must
  // outlive this object.
  explicit HopByHop(const std::vector<std::string_view>& connection_values) {
    for (std::string_view value : connection_values) {
      while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view token = strings::TrimSpace(value.substr(0, comma));
        if (!token.empty()) listed_.push_back(token);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
  }

  // Names are compared case-insensitively, first against the fixed list and then against the
  // tokens that Connection named.
  bool Contains(std::string_view name) const {
    static constexpr std::string_view kFixed[] = {
        "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (std::string_view f : kFixed) {
      if (EqualFold(f, name)) return true;
    }
    for (std::string_view f : listed_) {
      if (EqualFold(f, name)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string_view> listed_;
};

// Escapes a decoded path for the request line: unreserved characters, "/"
// and the sub-delimiters "$&+,;=:@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Bytes are taken as unsigned so that high bytes become two hex digits: a space becomes %20 and
  // the UTF-8 "é" (C3 A9) becomes %C3%A9.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~/$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The IP of "ip:port" or "[ipv6]:port".
std::string_view ClientIP(std::string_view remote_addr) {
  if (remote_addr.starts_with("[")) {
    return remote_addr.substr(1, remote_addr.find(']') - 1);
  }
  // rfind takes the last colon as the separator; with no colon, substr up to npos returns the
  // whole string.
  return remote_addr.substr(0, remote_addr.rfind(':'));
}

// Beast's SyncReadStream over an upstream connection; keeps the
// transport's own error, which says more than an error code.
class UpstreamStream {
 public:
  UpstreamStream(net::UpstreamConn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    // Only the first non-empty buffer of the sequence is filled, which a partial read allows.
    ec = {};
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    if (target.size() == 0) return 0;
    // Each read gets a fresh deadline, so kStallTimeout bounds the silence between reads, not the
    // whole exchange.
    auto n = conn_.Read(ctx_, static_cast<char*>(target.data()), target.size(),
                        Clock::now() + kStallTimeout);
    if (!n) {
      // The transport error is kept so that Describe can report it instead of the generic io_error
      // code Beast sees.
      error_ = n.error();
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return 0;
    }
    // A zero-byte read is the site closing, and Beast needs eof to finish or fail the message.
    if (*n == 0) ec = boost::asio::error::eof;
    return *n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The message for a failed parse or read.
  std::string Describe(const boost::system::error_code& ec) const {
    // A stored transport error wins, because the code Beast holds is only a translation of it.
    if (error_) return error_->message();
    if (ec == http::error::end_of_stream) return "EOF";
    if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
      return "unexpected EOF";
    }
    return "malformed HTTP response: " + ec.message();
  }

 private:
  net::UpstreamConn& conn_;
  const Context& ctx_;
  std::optional<Error> error_;
};

using Parser = http::response_parser<http::buffer_body>;

// A fresh parser for the next answer on a connection.
void ResetParser(std::optional<Parser>& parser, bool head) {
  parser.emplace();
  // Bodies of any size are allowed, since they pass through a fixed buffer instead of being
  // stored.
  parser->body_limit(boost::none);
  parser->header_limit(kMaxUpstreamHeaderBytes);
  if (head) parser->skip(true);  // an answer to HEAD has no body
}

class SiteProxy {
 public:
  SiteProxy(std::string prefix, net::Origin origin)
      : prefix_(std::move(prefix)), pool_(std::move(origin)) {}

  void Serve(net::ResponseWriter& w, net::Request& r);

 private:
  // One attempt: send the request, read the answer's header into `parser`.
  Status Exchange(net::UpstreamConn& conn, net::Request& r, const std::string& head,
                  beast::flat_buffer& buffer, std::optional<Parser>& parser, bool& body_sent);
  Status SendBody(net::UpstreamConn& conn, net::Request& r, const std::string& head);
  // Streams the answer's body to the client. A connection to the site that
  // can be reused goes back to the pool as soon as the body has been read
  // from it, before its last bytes reach the client, so the client's next
  // request finds it there.
  void CopyBody(net::ResponseWriter& w, net::Request& r, std::unique_ptr<net::UpstreamConn> conn,
                beast::flat_buffer& buffer, Parser& parser);
  std::string RequestHead(const net::Request& r) const;

  std::string prefix_;
  net::UpstreamPool pool_;
};

std::string SiteProxy::RequestHead(const net::Request& r) const {
  std::string_view path = r.path;
  // The prefix is cut only when the path starts with it; the bare prefix leaves "", which becomes
  // "/".
  if (path.starts_with(prefix_)) path.remove_prefix(prefix_.size());
  std::string out_path;
  if (!path.starts_with("/")) out_path += '/';
  out_path += path;

  std::string h;
  h.reserve(512);
  h += r.method;
  h += ' ';
  // The decoded path is escaped again here, while the query is forwarded raw and keeps its
  // original encoding.
  h += EscapePath(out_path);
  if (!r.raw_query.empty()) {
    h += '?';
    h += r.raw_query;
  }
  h += " HTTP/1.1\r\nHost: ";
  h += pool_.origin().authority;
  h += "\r\n";

  // A first pass gathers every Connection value, because the fields it names may appear before it.
  std::vector<std::string_view> connection;
  std::string forwarded_for;
  for (const auto& [name, value] : r.headers.fields()) {
    if (EqualFold(name, "Connection")) connection.push_back(value);
  }
  HopByHop hop(connection);
  for (const auto& [name, value] : r.headers.fields()) {
    if (EqualFold(name, "X-Forwarded-For")) {
      forwarded_for += value;
      forwarded_for += ", ";
      continue;
    }
    // The framing is ours; a 100-continue was already answered to the client.
    if (hop.Contains(name) || EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Expect")) {
      continue;
    }
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  forwarded_for += ClientIP(r.remote_addr);
  h += "X-Forwarded-For: ";
  h += forwarded_for;
  h += "\r\n";
  // The framing is rebuilt from what the server parsed. A known length is restated, an unknown
  // length with a body is sent chunked, and POST, PUT or PATCH without a body gets an explicit
  // zero length.
  if (r.content_length > 0) {
    h += "Content-Length: ";
    h += std::to_string(r.content_length);
    h += "\r\n";
  } else if (r.content_length < 0 && r.body) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    h += "Content-Length: 0\r\n";
  }
  h += "\r\n";
  return h;
}

Status SiteProxy::SendBody(net::UpstreamConn& conn, net::Request& r, const std::string& head) {
  auto deadline = [] { return Clock::now() + kStallTimeout; };
  if (!r.body || r.content_length == 0) return conn.Write(r.ctx, {head}, deadline());
  const bool chunked = r.content_length < 0;
  auto buf = std::make_unique<char[]>(kCopyBytes);
  bool head_sent = false;
  for (;;) {
    auto n = r.body->Read(buf.get(), kCopyBytes);
    if (!n) return Fail(n.error());
    std::string_view data(buf.get(), *n);
    // The head is joined to the first piece of body, so a small request leaves in a single write.
    std::string_view first = head_sent ? std::string_view() : std::string_view(head);
    head_sent = true;
    if (*n == 0) {
      // At the body's end, chunked framing needs the zero-size last chunk, while a fixed length
      // needs nothing more. A body that ends at once sends the head here.
      return conn.Write(r.ctx, {first, chunked ? "0\r\n\r\n" : ""}, deadline());
    }
    char size_line[24] = "";
    // The chunk size is written in hex, so a full 64 KiB read gives "10000\r\n".
    if (chunked) std::snprintf(size_line, sizeof size_line, "%zx\r\n", *n);
    if (auto st = conn.Write(r.ctx, {first, size_line, data, chunked ? "\r\n" : ""}, deadline());
        !st) {
      return st;
    }
  }
}

Status SiteProxy::Exchange(net::UpstreamConn& conn, net::Request& r, const std::string& head,
                           beast::flat_buffer& buffer, std::optional<Parser>& parser,
                           bool& body_sent) {
  // This is set before sending, so a request with a body counts as sent even if the failure comes
  // first, and Serve then never retries it.
  body_sent = r.body && r.content_length != 0;
  if (auto st = SendBody(conn, r, head); !st) return st;
  UpstreamStream stream(conn, r.ctx);
  for (;;) {
    boost::system::error_code ec;
    http::read_header(stream, buffer, *parser, ec);
    if (ec) return Fail(stream.Describe(ec));
    int status = parser->get().result_int();
    if (status >= 200 || status == 101) return {};
    // An interim answer (100 Continue, 103 Early Hints): the final one follows.
    ResetParser(parser, r.method == "HEAD");
  }
}

void SiteProxy::CopyBody(net::ResponseWriter& w, net::Request& r,
                         std::unique_ptr<net::UpstreamConn> conn, beast::flat_buffer& buffer,
                         Parser& parser) {
  std::unique_ptr<char[]> buf;
  // The connection is pooled only when the site allows keep-alive and the read buffer is empty, so
  // the next request starts on a clean stream.
  auto release = [&] {
    if (parser.keep_alive() && buffer.size() == 0) pool_.Put(std::move(conn));
  };
  auto fail = [&](const std::string& why) {
    log::Printf("http: proxy error: {}", why);
    // The status line is already out, so a failure is signalled by throwing net::AbortHandler
    // instead of answering 502.
    throw net::AbortHandler{};
  };
  auto forward = [&](std::string_view data) {
    // A failed write means the client is gone: nothing left to do.
    return w.Write(data).has_value() && w.Flush().has_value();
  };

  // This fast path is taken when the header gave a Content-Length and the body is not yet
  // complete.
  if (auto length = parser.content_length(); length && !parser.is_done()) {
    // Known length: copy straight from the socket, past the parser.
    std::uint64_t left = *length;
    // Bytes read past the header are the start of the body, and at most `left` of them are used.
    // With 300 bytes buffered for a 200-byte body, 200 are forwarded and 100 remain, so the
    // connection is not pooled.
    std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
    if (early > 0) {
      std::string data(static_cast<const char*>(buffer.data().data()), early);
      buffer.consume(early);
      left -= early;
      // The connection is released before the forward, so it is pooled even if the write to the
      // client then fails.
      if (left == 0) release();
      if (!forward(data)) return;
    }
    while (left > 0) {
      if (!buf) buf = std::make_unique<char[]>(kCopyBytes);
      // Each read asks for no more than remains, so no byte of a later answer is taken off the
      // socket.
      auto n = conn->Read(r.ctx, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBytes)),
                          Clock::now() + kStallTimeout);
      if (!n) fail(n.error().message());
      if (*n == 0) fail("unexpected EOF");
      left -= *n;
      if (left == 0) release();
      if (!forward(std::string_view(buf.get(), *n))) return;
    }
    return;
  }

  UpstreamStream stream(*conn, r.ctx);
  while (!parser.is_done()) {
    if (!buf) buf = std::make_unique<char[]>(kCopyBytes);
    auto& body = parser.get().body();
    body.data = buf.get();
    body.size = kCopyBytes;
    boost::system::error_code ec;
    http::read_some(stream, buffer, parser, ec);
    // body.size counts down as the parser fills buf, so the difference is the number of bytes
    // produced this round.
    std::size_t got = kCopyBytes - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // Bytes decoded before the failure still go to the client before the abort.
      if (got > 0) forward(std::string_view(buf.get(), got));
      fail(stream.Describe(ec));
    }
    if (parser.is_done()) release();
    if (got > 0 && !forward(std::string_view(buf.get(), got))) return;
  }
}

void SiteProxy::Serve(net::ResponseWriter& w, net::Request& r) {
  const std::string head = RequestHead(r);
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::unique_ptr<net::UpstreamConn> conn;

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto got = attempt == 0 ? pool_.Get(r.ctx, &reused) : pool_.Dial(r.ctx);
    Status st = got ? Status{} : Status(Fail(got.error()));
    bool body_sent = false;
    if (st) {
      conn = std::move(*got);
      buffer.clear();
      // Each attempt gets a fresh parser and an empty buffer, so nothing from a failed exchange
      // carries over.
      ResetParser(parser, r.method == "HEAD");
      st = Exchange(*conn, r, head, buffer, parser, body_sent);
    }
    if (st) break;
    // An idle connection the site closed meanwhile: once more on a new
    // one, as long as no request body was consumed.
    if (reused && !body_sent && attempt == 0 && !r.ctx.Done()) continue;
    log::Printf("http: proxy error: {}", st.error().message());
    // This is reached only before any header has been written, so an empty 502 can still be sent.
    w.WriteHeader(502);
    return;
  }

  auto& msg = parser->get();
  std::vector<std::string_view> connection;
  // Connection fields are gathered from the site's answer too, so the fields it names are dropped
  // on the way back.
  for (const auto& field : msg) {
    if (field.name() == http::field::connection) connection.push_back(field.value());
  }
  HopByHop hop(connection);
  for (const auto& field : msg) {
    std::string_view name = field.name_string();
    if (!hop.Contains(name)) w.header().Add(name, field.value());
  }
  w.WriteHeader(msg.result_int());
  if (parser->is_done()) {
    // An answer with no body, such as one to HEAD or one of zero length, is done after its header.
    // Its connection goes back under the same rule as in CopyBody.
    if (parser->keep_alive() && buffer.size() == 0) pool_.Put(std::move(conn));
    return;
  }
  CopyBody(w, r, std::move(conn), buffer, *parser);
}

}  // namespace

Result<net::Handler> NewSiteProxy(std::string prefix, std::string target_origin) {
  auto origin = net::ParseOrigin(target_origin);
  if (!origin) return Fail(origin.error());
  // Trailing slashes are stripped, so "/p/" and "/p" cut the same prefix.
  std::string_view p = strings::TrimSpace(prefix);
  while (p.ends_with("/")) p.remove_suffix(1);
  auto proxy = std::make_shared<SiteProxy>(std::string(p), std::move(*origin));
  return net::Handler([proxy](net::ResponseWriter& w, net::Request& r) { proxy->Serve(w, r); });
}

}  // namespace nimbrel::app
