/*
 * Serves HTTP/1.x over blocking sockets. Listen binds, and Serve accepts and gives each connection
 * a detached small-stack thread that calls ServeOne until keep-alive ends. ServeOne parses the
 * header with Beast through SocketStream's deadline-bound reads and builds a Request. The handler
 * writes through Response, which picks Content-Length, chunked or close framing; afterwards a
 * small unread body is drained, or the connection lingers and closes. A watcher thread's epoll set
 * cancels a connection's base context when the peer hangs up, and Impl::mu guards the connection
 * map, which the destructor waits to see empty.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os_error.h"
#include "net/socket_io.h"

namespace nimbrel::net {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Connection threads run plain handlers; their stacks stay small so that
// many idle keep-alive connections cost little address space.
constexpr std::size_t kThreadStackBytes = 512 << 10;
// Unread request body the server reads and drops to keep a connection.
constexpr std::uint64_t kMaxDrainBytes = 256 << 10;
// Streamed writes smaller than this wait in the buffer for the next one.
constexpr std::size_t kStreamChunkBytes = 16 << 10;
// Room the read buffer gets once a request has a body. Beast sizes each
// recv() by the buffer's free capacity (at least 512 bytes, at most 64 KiB):
// left at the few hundred bytes the header needed, a large body would be
// read 512 bytes per poll and recv.
constexpr std::size_t kBodyReadBytes = 64 << 10;

// Rounds up, so a deadline 0.3 ms away waits 1 ms instead of spinning on a zero timeout. A past
// deadline gives 0, and the 2^30 cap (about 12 days) keeps a time_point::max() deadline inside
// int.
int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is readable; false on timeout (with `ec` set).
bool WaitReadable(int fd, Clock::time_point deadline, boost::system::error_code& ec) {
  // EINTR restarts the poll with the time left recomputed from the deadline, so signals do not
  // stretch the wait.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, MillisUntil(deadline));
    if (rc > 0) return true;
    if (rc == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    if (errno != EINTR) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
  }
}

// Beast's SyncReadStream over a connected socket; every read waits at most
// until the deadline in force. The socket's SO_RCVTIMEO is the idle limit:
// a read that begins a kept-alive request blocks in recv() under it, which
// spares a poll() per request.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // The next read blocks in recv() for at most the socket's SO_RCVTIMEO.
  void await_next_request() { idle_read_ = true; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    // Only the first non-empty buffer of the sequence is filled; a sequence with none returns 0
    // without touching the socket.
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    if (target.size() == 0) return 0;
    for (;;) {
      // The idle flag covers only the first attempt of one read; clearing it before recv sends a
      // retry after EINTR back to polling under the deadline.
      bool idle = idle_read_;
      idle_read_ = false;
      if (!idle && !WaitReadable(fd_, deadline_, ec)) return 0;
      ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      // With no poll first, EAGAIN on this blocking socket means SO_RCVTIMEO ran out and is
      // reported as timed_out; after a successful poll it is simply retried.
      if (errno == EAGAIN && idle) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    // Throwing overload of the SyncReadStream interface; the calls in this file pass an error_code
    // instead.
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool idle_read_ = false;
};

// The send timeout (SO_SNDTIMEO, the io_timeout) ran out: the client is stuck.
Status SendToClient(int fd, iovec* iov, int count) {
  return SendAll(fd, iov, count, [] { return Status(Fail("write: i/o timeout")); });
}

Status SendText(int fd, std::string_view text) {
  // iovec's base pointer is non-const, but sending only reads the bytes.
  iovec iov{const_cast<char*>(text.data()), text.size()};
  return SendToClient(fd, &iov, 1);
}

// "Tue, 15 Dec 2026 07:12:30 GMT", recomputed once a second per thread.
std::string_view HttpDate() {
  // The text is rebuilt only when the second changes. Being thread_local, the buffer is not shared
  // between connection threads, and the returned view stays valid until this thread's next call in
  // a later second.
  thread_local std::time_t cached_at = 0;
  thread_local char text[32];
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English day and month names keep the text independent of the C locale; the 29
    // characters fit the 32-byte buffer.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_at = now;
  }
  return text;
}

// Rejects control bytes, space, DEL, non-ASCII bytes and ':', so a name cannot break the "Name:
// value" line; SendHead drops names that fail.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Appends a header value with line breaks turned into spaces, so a handler
// can never split the header block.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// Decimal digits only, with no sign or spaces. At most 18 digits keeps n*10 inside int64, since
// eighteen nines is below 9.2e18; empty text gives nullopt.
std::optional<std::int64_t> ParseLength(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The ResponseWriter of one request: decides the framing, writes the
// status line and headers, and streams or buffers the body.
class Response : public ResponseWriter {
 public:
  Response(int fd, bool head, int version, bool keep_alive)
      : fd_(fd), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& header() override { return headers_; }

  void WriteHeader(int status) override {
    // Only the first call counts. A code outside 100-999, such as 42 or 1000, becomes 500.
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }

  int status() const override { return status_; }

  // Until the head goes out, data collects in buffer_ past kMaxBufferedBytes, so a small body
  // leaves with its head in one send and an exact length. After that, pieces wait until they total
  // kStreamChunkBytes.
  Status Write(std::string_view data) override {
    if (failed_) return Fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    // Bodies of statuses below 200, 204 and 304 are dropped silently, as are empty writes.
    if (!StatusAllowsBody() || data.empty()) return {};
    if (!started_) {
      buffer_.append(data);
      return buffer_.size() > kMaxBufferedBytes ? Flush() : Status{};
    }
    // The overrun check counts bytes already sent plus those waiting: with 10 declared, 6 sent and
    // 2 buffered, a 3-byte write fails.
    if (mode_ == Mode::kLength &&
        sent_ + buffer_.size() + data.size() > static_cast<std::uint64_t>(declared_)) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    if (buffer_.size() + data.size() < kStreamChunkBytes) {
      buffer_.append(data);
      return {};
    }
    // At 16 KiB or more, buffer_ and data go out as one frame, and data is not copied.
    return SendBody(data, false);
  }

  // With the head unsent and no Content-Length header, a flush commits a non-HEAD answer to
  // chunked framing on HTTP/1.1 and to close framing on 1.0.
  Status Flush() override {
    if (failed_) return Fail(*failed_);
    if (status_ == 0) WriteHeader(200);
    if (!started_) return SendHead(false);
    return SendBody({}, false);
  }

  bool started() const { return started_; }
  // Can only turn keep-alive off. Before the head goes out this also adds Connection: close;
  // afterwards it only makes Finish report no reuse.
  void set_keep_alive(bool on) { keep_alive_ = keep_alive_ && on; }

  // Completes the answer after the handler returned. True when the
  // connection may carry another request.
  bool Finish() {
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    // The handler never flushed, so buffer_ holds the whole body, and SendHead(true) sends it with
    // its exact length.
    if (!started_) return SendHead(true).has_value() && keep_alive_;
    if (!SendBody({}, true)) return false;
    if (mode_ == Mode::kLength && !head_ && sent_ != static_cast<std::uint64_t>(declared_)) {
      return false;  // the client still waits for bytes that never come
    }
    // Close framing marks the body's end by closing the connection, so such a connection is not
    // reused.
    return keep_alive_ && mode_ != Mode::kClose;
  }

 private:
  enum class Mode { kNone, kLength, kChunked, kClose };

  bool StatusAllowsBody() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

  // Keeps the send failure, so later Write, Flush and Finish calls fail at once instead of writing
  // into a broken stream.
  Status Remember(Status st) {
    if (!st) failed_ = st.error();
    return st;
  }

  // Sends the status line, the headers and the buffered body. `final`: the
  // handler is done, so the buffer is the whole body.
  Status SendHead(bool final) {
    std::optional<std::int64_t> declared;
    // An unparsable value such as "12a" leaves declared empty, and the header is treated as
    // absent.
    if (auto v = headers_.Get("Content-Length"); !v.empty()) declared = ParseLength(v);
    if (EqualFold(headers_.Get("Connection"), "close")) keep_alive_ = false;

    if (!StatusAllowsBody()) {
      mode_ = Mode::kNone;
    } else if (final && !(head_ && declared)) {
      mode_ = Mode::kLength;
      declared = static_cast<std::int64_t>(buffer_.size());
    } else if (declared) {
      mode_ = Mode::kLength;
    } else if (head_) {
      mode_ = Mode::kNone;
    } else if (version_ >= 11) {
      mode_ = Mode::kChunked;
    } else {
      mode_ = Mode::kClose;
      keep_alive_ = false;
    }
    declared_ = declared.value_or(-1);

    std::string& h = head_text_;
    h.clear();
    h += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status_);
    h += ' ';
    h += StatusText(status_);
    h += "\r\n";
    bool has_date = false;
    // Headers that would conflict with the framing chosen above are skipped and written from mode_
    // below; a Date set by the handler is kept.
    for (const auto& [name, value] : headers_.fields()) {
      if (!ValidFieldName(name) || EqualFold(name, "Content-Length") ||
          EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
        continue;
      }
      has_date = has_date || EqualFold(name, "Date");
      h += name;
      h += ": ";
      AppendFieldValue(h, value);
      h += "\r\n";
    }
    if (!has_date) {
      h += "Date: ";
      h += HttpDate();
      h += "\r\n";
    }
    if (mode_ == Mode::kLength) {
      h += "Content-Length: ";
      h += std::to_string(declared_);
      h += "\r\n";
    } else if (mode_ == Mode::kChunked) {
      h += "Transfer-Encoding: chunked\r\n";
    }
    // HTTP/1.1 connections persist by default, so only 1.0 needs keep-alive announced.
    if (!keep_alive_) {
      h += "Connection: close\r\n";
    } else if (version_ < 11) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    started_ = true;
    // The header block goes out in the same writev as the buffered body.
    return SendBody({}, final, h);
  }

  // Sends buffer_ + extra in the current framing, after `prefix` (the
  // header block, when it goes out now). `last` ends a chunked body.
  Status SendBody(std::string_view extra, bool last, std::string_view prefix = {}) {
    std::size_t size = buffer_.size() + extra.size();
    // carry means there are body bytes to frame. For kNone and for HEAD, buffer_ is still cleared
    // below, so those bytes are discarded.
    bool carry = mode_ != Mode::kNone && !head_ && size > 0;
    if (mode_ == Mode::kLength && carry &&
        sent_ + size > static_cast<std::uint64_t>(declared_)) {
      return Remember(Fail("http: wrote more than the declared Content-Length"));
    }
    // Up to five pieces: the prefix, the chunk size line, buffer_, extra and the chunk ending.
    // Empty pieces are skipped.
    char chunk_head[24];
    iovec iov[5];
    int n = 0;
    auto add = [&](const void* p, std::size_t len) {
      if (len > 0) iov[n++] = iovec{const_cast<void*>(p), len};
    };
    add(prefix.data(), prefix.size());
    if (carry && mode_ == Mode::kChunked) {
      // The chunk size covers buffer_ and extra together, in hex: 20000 bytes give "4e20\r\n".
      int len = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", size);
      add(chunk_head, static_cast<std::size_t>(len));
    }
    if (carry) {
      add(buffer_.data(), buffer_.size());
      add(extra.data(), extra.size());
    }
    static constexpr std::string_view kChunkEnd = "\r\n";
    // kLastChunk closes the current chunk and adds the zero-size terminator; with no data, only
    // the terminator from offset 2 is sent.
    static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    if (mode_ == Mode::kChunked && !head_) {
      if (carry && last) {
        add(kLastChunk.data(), kLastChunk.size());
      } else if (carry) {
        add(kChunkEnd.data(), kChunkEnd.size());
      } else if (last) {
        add(kLastChunk.data() + 2, kLastChunk.size() - 2);
      }
    }
    // sent_ counts body bytes only, not framing, so it can be compared with the declared
    // Content-Length.
    if (carry) sent_ += size;
    Status st = n == 0 ? Status{} : Remember(SendToClient(fd_, iov, n));
    // The buffer is cleared even when the send failed; failed_ then stops further writes.
    buffer_.clear();
    return st;
  }

  int fd_;
  bool head_;
  int version_;
  bool keep_alive_;
  Headers headers_;
  int status_ = 0;
  bool started_ = false;
  Mode mode_ = Mode::kNone;
  std::int64_t declared_ = -1;
  std::uint64_t sent_ = 0;
  std::string buffer_;
  std::string head_text_;
  std::optional<Error> failed_;
};

using Parser = http::request_parser<http::buffer_body>;

// Request::body: reads through the parser that read the request's header.
class BodyStream : public BodyReader {
 public:
  BodyStream(int fd, SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
             const Response& response, bool expect_continue,
             std::chrono::milliseconds io_timeout)
      : fd_(fd),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        response_(response),
        expect_continue_(expect_continue),
        io_timeout_(io_timeout) {}

  // The parser's buffer_body points at the caller's memory only for one read_some and is reset
  // afterwards, so the parser keeps no pointer into buf.
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (detached_) return Fail("http: read on closed request body");
    if (parser_.is_done() || n == 0) return 0;
    // The interim 100 Continue goes out on the first read, and only if no final head has been
    // sent; expect_continue is set only for HTTP/1.1 requests.
    if (expect_continue_ && !continue_sent_ && !response_.started()) {
      continue_sent_ = true;
      if (auto st = SendText(fd_, "HTTP/1.1 100 Continue\r\n\r\n"); !st) return Fail(st.error());
    }
    // Each Read gets a fresh io_timeout for its whole loop.
    stream_.set_deadline(Clock::now() + io_timeout_);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      boost::system::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      // need_buffer means the caller's buffer is full, which counts as success here.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
        return Fail("unexpected EOF");
      }
      if (ec == boost::asio::error::timed_out) return Fail("http: request body read timeout");
      if (ec) return Fail("http: reading request body: " + ec.message());
      // A read_some that consumed only framing, such as a chunk size line, yields no bytes, so the
      // loop goes on until data arrives or the body ends.
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Whether the client may still be holding its body back for our 100.
  bool withheld() const { return expect_continue_ && !continue_sent_; }
  // Called when the handler returned: later reads fail.
  void detach() { detached_ = true; }

 private:
  int fd_;
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const Response& response_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool detached_ = false;
  std::chrono::milliseconds io_timeout_;
};

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return fmt::format("[{}]:{}", host, port);
    }
  }
  return fmt::format("{}:{}", host, port);
}

// Discards what the client still sends for a short while after our write
// side is shut, so that closing does not reset an answer still in flight.
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Stops after 500 ms, after 4 MiB read, at end of stream or on an error, whichever comes first.
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char scratch[16 << 10];
  std::size_t total = 0;
  while (total < (4u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, MillisUntil(deadline)) <= 0) return;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct Server::Impl {
  // One accepted connection, served on a thread of its own.
  struct Connection {
    Impl* server;
    int fd;
    // Key in connections and in the epoll event data. 0 marks wake_fd, so ids start at 1.
    std::uint64_t id;
    std::string remote_addr;
    Clock::time_point accepted_at;
    // Cancelled when the peer hangs up or the server shuts down; every
    // request's context derives from it.
    Context base = Context::WithCancel(Context::Background());

    void Run();
    // Serves one request. True when the connection may carry another.
    bool ServeOne(SocketStream& stream, beast::flat_buffer& buffer, bool first);
  };

  Handler handler;
  ServerOptions options;
  int listen_fd = -1;
  int port = 0;
  // Set by the first Close call; Serve checks it each time accept returns.
  std::atomic<bool> closed{false};

  // Guards connections and next_id. The watcher holds it while cancelling, so a Connection cannot
  // be deleted under it.
  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<std::uint64_t, Connection*> connections;
  std::uint64_t next_id = 1;

  // Hang-up watcher: one epoll set with every connection, one thread.
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread watcher;

  void StartWatcher();
  void Watch();
  void Register(Connection* c);
  void Unregister(Connection* c);
  static void* ThreadMain(void* arg);
};

// A second Serve reuses the running watcher. wake_fd is registered with data 0, so a write to it
// makes Watch return.
void Server::Impl::StartWatcher() {
  if (watcher.joinable()) return;
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd = ::eventfd(0, EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
  watcher = std::thread([this] { Watch(); });
}

void Server::Impl::Watch() {
  epoll_event events[64];
  for (;;) {
    // Waits without a timeout. An event with a live id cancels that connection's base context,
    // from which every request context derives, so handlers see the hang-up; events for ids
    // already unregistered are ignored.
    int n = ::epoll_wait(epoll_fd, events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard lock(mu);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) return;  // the server is going away
      if (auto it = connections.find(events[i].data.u64); it != connections.end()) {
        it->second->base.Cancel();
      }
    }
  }
}

void Server::Impl::Register(Connection* c) {
  {
    std::lock_guard lock(mu);
    c->id = next_id++;
    connections.emplace(c->id, c);
  }
  epoll_event ev{};
  // EPOLLRDHUP reports the peer's shutdown of its sending side. EPOLLONESHOT disarms the fd after
  // its first event, so a gone peer wakes the watcher once.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &ev);
}

void Server::Impl::Unregister(Connection* c) {
  std::lock_guard lock(mu);
  connections.erase(c->id);
  drained.notify_all();
}

// Runs on a detached pthread and owns c. An exception from Run is logged and ends only this
// connection; types not derived from std::exception are caught here too.
void* Server::Impl::ThreadMain(void* arg) {
  auto* c = static_cast<Connection*>(arg);
  try {
    c->Run();
  } catch (const std::exception& e) {
    log::Printf("http: error serving {}: {}", c->remote_addr, e.what());
  } catch (...) {
    log::Printf("http: error serving {}", c->remote_addr);
  }
  int fd = c->fd;
  // Unregistering before close means the destructor, which shuts down fds under mu, never reaches
  // a descriptor number that was already closed and perhaps reused.
  c->server->Unregister(c);
  ::close(fd);
  delete c;
  return nullptr;
}

void Server::Impl::Connection::Run() {
  SocketStream stream(fd);
  beast::flat_buffer buffer;
  // stream and buffer live across requests, so bytes of a pipelined next request already read stay
  // in buffer.
  for (bool first = true; ServeOne(stream, buffer, first); first = false) {
  }
}

bool Server::Impl::Connection::ServeOne(SocketStream& stream, beast::flat_buffer& buffer,
                                        bool first) {
  const ServerOptions& opts = server->options;
  boost::system::error_code ec;

  // Wait for the request to begin, then give its header a total deadline.
  Clock::time_point header_deadline;
  // The first request's header time counts from accept. With nothing buffered later, the first
  // recv waits up to idle_timeout through SO_RCVTIMEO, and the deadline allows idle plus header
  // time: 60 s and 10 s give 70 s. Bytes already buffered get header time only.
  if (first) {
    header_deadline = accepted_at + opts.header_timeout;
    stream.set_deadline(header_deadline);
  } else if (buffer.size() == 0) {
    stream.await_next_request();
    header_deadline = Clock::now() + opts.idle_timeout + opts.header_timeout;
  } else {
    header_deadline = Clock::now() + opts.header_timeout;
  }
  stream.set_deadline(header_deadline);

  Parser parser;
  // The header limit is capped to fit Beast's 32-bit setting. The body limit is removed because
  // bodies are read through Request::body.
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      (void)SendText(fd,
                     "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: 35\r\n\r\n431 Request Header Fields Too Large");
      Linger(fd);
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      (void)SendText(fd,
                     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
      Linger(fd);
    }
    return false;  // a timeout, a hang-up or a broken request ends the connection
  }

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  // A target that Request::SetTarget refuses gets the same 400, and the connection closes.
  if (!req.SetTarget(std::string(msg.target()))) {
    (void)SendText(fd,
                   "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
    Linger(fd);
    return false;
  }
  for (const auto& field : msg) {
    req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  req.remote_addr = remote_addr;
  // Without a Content-Length, a request whose parser is already done has no body and reports 0;
  // otherwise, as with chunked bodies, Request's own default stays.
  if (auto len = parser.content_length()) {
    req.content_length = static_cast<std::int64_t>(*len);
  } else if (parser.is_done()) {
    req.content_length = 0;
  }
  const bool keep_alive = msg.keep_alive();
  const int version = static_cast<int>(msg.version());

  Response response(fd, req.method == "HEAD", version, keep_alive);
  std::shared_ptr<BodyStream> body;
  // A body reader exists only while body bytes are due. The larger reserve lets each recv take up
  // to 64 KiB.
  if (!parser.is_done()) {
    buffer.reserve(kBodyReadBytes);
    bool expect_continue =
        version >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue");
    body = std::make_shared<BodyStream>(fd, stream, buffer, parser, response, expect_continue,
                                        opts.io_timeout);
    req.body = body;
  }
  // Cancelled through base on hang-up or shutdown, and below once the handler returns, so work the
  // handler started can stop.
  req.ctx = Context::WithCancel(base);

  // AbortHandler ends the request without a log line, and other std::exception types are logged.
  // Either way the connection closes, with a bare 500 only if no head was sent.
  bool completed = false;
  try {
    server->handler(response, req);
    completed = true;
  } catch (const AbortHandler&) {
  } catch (const std::exception& e) {
    log::Printf("http: panic serving {}: {}", remote_addr, e.what());
  }
  req.ctx.Cancel();
  // The handler may keep req.body, which is shared; after detach its reads fail instead of
  // touching the parser of a finished request.
  if (body) body->detach();
  if (!completed) {
    if (!response.started()) {
      (void)SendText(fd,
                     "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
    }
    return false;
  }

  // Body the handler left unread: small ones are read and dropped after
  // the answer; large ones (or ones the client holds back) end the
  // connection.
  bool drain = false;
  // For example, a 100 KiB upload the handler ignored is read and dropped after the answer. A 1
  // MiB one, a chunked one with no known remainder, or one the client holds back for a 100 gets
  // Connection: close.
  if (!parser.is_done()) {
    auto remaining = parser.content_length_remaining();
    drain = remaining && *remaining <= kMaxDrainBytes && !body->withheld();
    if (!drain) response.set_keep_alive(false);
  }
  bool reuse = response.Finish();
  if (reuse && drain) {
    // Drained into scratch under a fresh io_timeout; any read error ends the connection instead of
    // reusing it.
    stream.set_deadline(Clock::now() + opts.io_timeout);
    char scratch[8 << 10];
    while (!parser.is_done()) {
      auto& b = parser.get().body();
      b.data = scratch;
      b.size = sizeof scratch;
      http::read_some(stream, buffer, parser, ec);
      if (ec && ec != http::error::need_buffer) return false;
    }
    parser.get().body().data = nullptr;
  }
  // Unread request bytes at close could reset the connection before the client reads the answer.
  if (!reuse && !parser.is_done()) Linger(fd);
  return reuse;
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
}

// Close stops accepting. Each live connection is shut down and cancelled, so blocked reads and
// handlers return. The destructor then waits until every connection thread has unregistered, and
// only after that wakes Watch through wake_fd, joins it and closes the descriptors.
Server::~Server() {
  Close();
  {
    std::unique_lock lock(impl_->mu);
    for (auto& [id, c] : impl_->connections) {
      ::shutdown(c->fd, SHUT_RDWR);
      c->base.Cancel();
    }
    impl_->drained.wait(lock, [&] { return impl_->connections.empty(); });
  }
  if (impl_->watcher.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    impl_->watcher.join();
  }
  if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

// Takes "host:port", "[v6]:port" or ":port". An empty host listens on all addresses, dual-stack
// where IPv6 exists; "::1:80" fails with too many colons. Port 0 lets the system choose, and
// port() reports the result.
Status Server::Listen(const std::string& addr) {
  auto fail = [&](const std::string& what) {
    return Fail("listen tcp " + addr + ": " + what);
  };
  std::string host;
  std::string port_text;
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close == std::string::npos) return fail("missing port in address");
    host = addr.substr(1, close - 1);
    port_text = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port_text = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  auto port = ParseLength(port_text);
  if (!port || *port > 65535) return fail("unknown port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<std::uint16_t>(*port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return fail("lookup " + host + ": " + gai_strerror(rc));
    }
    // Only the first getaddrinfo answer is used.
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    ::freeaddrinfo(found);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<std::uint16_t>(*port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<std::uint16_t>(*port));
    }
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty()) {  // no IPv6 here: every IPv4 address instead
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ss = {};
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<std::uint16_t>(*port));
    len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket: " + ErrnoText(errno));
  int on = 1;
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Turning IPV6_V6ONLY off lets the wildcard IPv6 socket accept IPv4 peers too, as mapped
  // addresses.
  if (ss.ss_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind: " + ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // Reads the port back from the socket, so a request for port 0 reports the one the system chose.
  impl_->port = bound.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                    : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  // A second Listen replaces the earlier socket.
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->listen_fd = fd;
  return {};
}

int Server::port() const { return impl_->port; }

// Blocks accepting until Close, then returns "Server closed"; a hard accept failure also returns.
Status Server::Serve() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) return Fail("http: server is not listening");
  s.StartWatcher();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};

  // Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  auto to_timeval = [](std::chrono::milliseconds d) {
    return timeval{static_cast<time_t>(d.count() / 1000),
                   static_cast<suseconds_t>(d.count() % 1000 * 1000)};
  };
  const timeval send_timeout = to_timeval(s.options.io_timeout);
  const timeval idle_timeout = to_timeval(s.options.idle_timeout);
  int on = 1;

  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    // Close shuts down the listening socket, which makes a blocked accept return. closed is
    // checked first, so whether accept failed or got a connection, Serve returns, and a late
    // connection is closed.
    if (s.closed) {
      if (fd >= 0) ::close(fd);
      return Fail("http: Server closed");
    }
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: waiting 50 ms before retrying avoids a busy loop while other
      // connections finish.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let connections end
        continue;
      }
      return Fail("accept: " + ErrnoText(err));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle_timeout, sizeof idle_timeout);

    // Registered before its thread starts, so the id is set and the watcher already watches the fd
    // when Run begins. SO_SNDTIMEO set above bounds stuck writes by io_timeout, and SO_RCVTIMEO
    // bounds the idle recv.
    auto* c = new Impl::Connection{&s, fd, 0, FormatAddr(peer), Clock::now()};
    s.Register(c);
    pthread_t thread;
    // When no thread can be created, the connection is dropped and accepting pauses 50 ms.
    if (::pthread_create(&thread, &attr, &Impl::ThreadMain, c) != 0) {
      s.Unregister(c);
      ::close(fd);
      delete c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Only the first call acts. shutdown rather than close wakes a blocked accept while listen_fd
// stays valid for the destructor to close.
void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
}

}  // namespace nimbrel::net
