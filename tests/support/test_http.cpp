#include "support/test_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace nimbrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up so a deadline less than a millisecond away still waits 1 ms; a deadline already passed
// gives 0, which makes poll return at once.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Trailing '\r' is stripped too, but only spaces and tabs at the front.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

HttpResponse Failed(std::string why) {
  HttpResponse r;
  r.error = std::move(why);
  return r;
}

}  // namespace

// When socket or connect fails, the socket is closed and fd_ is not set, so connected() reports
// the failure.
Connection::Connection(int port) : port_(port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    fd_ = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Connection::SendRaw(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // loop and EINTR retries.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool Connection::SendRequest(std::string_view method, std::string_view target,
                             std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  net::Headers h;
  for (const auto& [k, v] : headers) h.Add(k, v);
  // Host and Content-Length are added only when the caller did not supply them, and Content-Length
  // is left out for an empty body; the caller's headers follow in their given order.
  if (!h.Has("Host")) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  if (!body.empty() && !h.Has("Content-Length") && !h.Has("Transfer-Encoding")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  for (const auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  text += "\r\n";
  text += body;
  return SendRaw(text);
}

// Appends at most one recv of up to 16 KiB after waiting for readability; timeout, poll error, end
// of stream and recv error all return false, which every caller treats as no more data.
bool Connection::FillBuffer(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return false;
  char buf[16 << 10];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Connection::ReadLine(std::string& line, Clock::time_point deadline) {
  for (;;) {
    // Only CRLF ends a line; a bare LF stays inside the line.
    if (auto eol = buffered_.find("\r\n"); eol != std::string::npos) {
      line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 2);
      return true;
    }
    if (!FillBuffer(deadline)) return false;
  }
}

bool Connection::ReadExactly(std::size_t n, std::string& out, Clock::time_point deadline) {
  while (buffered_.size() < n) {
    if (!FillBuffer(deadline)) return false;
  }
  // Takes exactly `n` bytes; anything received past them stays buffered.
  out.append(buffered_, 0, n);
  buffered_.erase(0, n);
  return true;
}

HttpResponse Connection::ReadResponse(bool head, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  HttpResponse res;
  std::string line;
  // Interim answers (100 Continue) are skipped.
  do {
    if (!ReadLine(line, deadline)) return Failed("no status line");
    // "HTTP/1.1 200" is 12 characters, and the status code starts at offset 9.
    if (!line.starts_with("HTTP/1.") || line.size() < 12) return Failed("bad status line: " + line);
    res.status = std::atoi(line.c_str() + 9);
    // Reset so headers of a 100 Continue do not mix with those of the final answer.
    res.headers = {};
    for (;;) {
      if (!ReadLine(line, deadline)) return Failed("truncated header");
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) return Failed("bad header line: " + line);
      res.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  } while (res.status >= 100 && res.status < 200);

  // HEAD, 204 and 304 answers carry no body, so none is read.
  if (head || res.status == 204 || res.status == 304) return res;
  // Only the exact value "chunked" selects this path. Each size line is hex, e.g. "1a" is 26
  // bytes, and the ReadLine after the data consumes the CRLF that ends the chunk.
  if (res.headers.Get("Transfer-Encoding") == "chunked") {
    res.chunked = true;
    for (;;) {
      if (!ReadLine(line, deadline)) return Failed("truncated chunk size");
      std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailer lines after the last chunk are discarded; a connection that ends here still
        // returns the response.
        while (ReadLine(line, deadline) && !line.empty()) {
        }
        return res;
      }
      if (!ReadExactly(size, res.body, deadline) || !ReadLine(line, deadline)) {
        return Failed("truncated chunk");
      }
    }
  }
  if (res.headers.Has("Content-Length")) {
    // A value that does not parse gives size 0 and an empty body.
    std::size_t size = std::strtoull(res.headers.Get("Content-Length").c_str(), nullptr, 10);
    if (!ReadExactly(size, res.body, deadline)) return Failed("truncated body");
    return res;
  }
  // Delimited by the end of the connection.
  while (FillBuffer(deadline)) {
  }
  res.body = std::move(buffered_);
  buffered_.clear();
  return res;
}

bool Connection::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Searches the buffered data without consuming it, so a later ReadResponse still sees the text.
  while (buffered_.find(text) == std::string::npos) {
    if (!FillBuffer(deadline)) return false;
  }
  return true;
}

// Reads and discards incoming data until recv returns 0 or fails, which counts as closed; false
// only when the deadline passes first. The descriptor itself stays open.
bool Connection::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return true;
}

LocalServer::LocalServer(net::Handler handler, net::ServerOptions options)
    : server_(std::make_unique<net::Server>(std::move(handler), options)) {
  // Port 0 asks for an ephemeral port; failure throws, since no URL could be given.
  auto st = server_->Listen("127.0.0.1:0");
  if (!st) throw std::runtime_error(st.error().message());
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

LocalServer::~LocalServer() {
  // Close must come first so Serve returns and the join can finish; the server is freed only after
  // the thread that uses it has ended.
  server_->Close();
  serving_.join();
  server_.reset();
}

std::string LocalServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

HttpResponse Fetch(std::string_view method, std::string_view url, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string_view rest = url;
  if (!rest.starts_with("http://")) return Failed("only http:// URLs are supported");
  rest.remove_prefix(7);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A URL without a path asks for "/"; any query string stays part of the target.
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return Failed("URL without port");
  int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());

  Connection conn(port);
  if (!conn.connected()) return Failed("connect failed");
  auto all = headers;
  bool has_host = false;
  // The check ignores case; without a caller Host, the URL's authority is sent, so SendRequest
  // adds no Host of its own.
  for (const auto& [k, v] : headers) has_host = has_host || strcasecmp(k.c_str(), "Host") == 0;
  if (!has_host) all.emplace_back("Host", std::string(authority));
  if (!conn.SendRequest(method, target, body, all)) return Failed("send failed");
  // A HEAD request tells ReadResponse not to read a body.
  return conn.ReadResponse(method == "HEAD");
}

}  // namespace nimbrel::testing
