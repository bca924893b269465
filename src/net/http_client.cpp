/*
 * Sends HTTP and HTTPS requests through libcurl. HttpClient::Impl holds a share handle, created on
 * first use, for the DNS cache, TLS sessions, connections and, with a cookie jar, cookies;
 * per-kind mutexes guard it across threads. It also keeps a pool of at most eight idle easy/multi
 * pairs. Impl::Do sets up a pooled easy handle and drives it through its own multi handle,
 * checking the caller's context every 10 ms. libcurl's callbacks fill a Transfer that parses
 * header lines, gives the head to the handler once, ahead of any body bytes, and passes each body
 * chunk on.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace nimbrel::net {
namespace {

using namespace std::chrono_literals;

// How often a waiting transfer looks at its context: the upper bound of the
// delay between a cancellation and the abort.
constexpr int kContextPollMillis = 10;
// Socket buffer sizes: large enough that a loopback or LAN transfer is not
// bound by callback overhead.
constexpr long kReceiveBufferBytes = 128 << 10;
constexpr long kSendBufferBytes = 512 << 10;
// Idle easy handles kept for reuse.
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's global set-up must not run concurrently with other threads; call_once runs it once per
// process, from the first Share().
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cast keeps std::isspace defined for bytes above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One easy handle and the multi handle that drives it, so that a transfer
// can be watched and aborted between socket events.
struct HandlePair {
  // The pair is pooled as a unit: the easy handle is only ever added to its own multi handle, and
  // one transfer uses the pair at a time.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// State of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  // Each pointer here is borrowed from Do's arguments and is valid only while Do runs, since the
  // Transfer lives on Do's stack.
  const Context* ctx = nullptr;
  const ResponseHandler* handler = nullptr;
  const BodySource* source = nullptr;

  // Reset at every status line, so after redirects or interim answers it holds the last response's
  // status and headers.
  ClientResponse head;           // built from header lines
  // Set before on_head runs, so a head that fails is not delivered a second time after the
  // transfer ends.
  bool head_delivered = false;   // on_head has run (body phase)
  // The handler's own failure, which Do reports before any context or transport error.
  std::optional<Error> callback_error;
  std::optional<Error> source_error;
  bool aborted_by_context = false;

  // libcurl's response code wins when it differs from the parsed one, a parsed 0 included, and the
  // parsed reason is then dropped. When no reason was parsed, as for "HTTP/2 200", the text
  // becomes "200 OK". content_length stays -1 when libcurl does not know the size.
  Status DeliverHead() {
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0 && code != head.status) {
      head.status = static_cast<int>(code);
      head.status_text.clear();
    }
    if (head.status_text.empty()) {
      head.status_text = fmt::format("{} {}", head.status, StatusText(head.status));
    }
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      head.final_url = url;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      head.content_length = length;
    }
    if (handler->on_head) return handler->on_head(head);
    return {};
  }
};

// libcurl calls this for each header line of each response, including the status line and the
// closing blank line; any return other than line.size() aborts the transfer. "HTTP/1.1 404 Not
// Found\r\n" gives 404 and "404 Not Found", while "HTTP/2 200\r\n" leaves the text empty for
// DeliverHead to fill. Lines without ':' add no header.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (interim, redirect or final): start over.
    t->head.headers = Headers();
    t->head.status = 0;
    t->head.status_text.clear();
    std::string_view rest = Trim(line);
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = Trim(rest.substr(sp + 1));
      auto code_end = rest.find(' ');
      std::string_view code = rest.substr(0, code_end);
      int status = 0;
      for (char c : code) status = status * 10 + (c - '0');
      t->head.status = status;
      std::string_view reason =
          code_end == std::string_view::npos ? std::string_view() : Trim(rest.substr(code_end));
      if (!reason.empty()) t->head.status_text = fmt::format("{} {}", status, reason);
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  if (!t->head_delivered) {
    if (auto st = t->DeliverHead(); !st) {
      t->callback_error = st.error();
      // CURL_WRITEFUNC_ERROR makes libcurl stop with a write error; the real cause stays in
      // callback_error.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->handler->on_body) {
    if (auto st = t->handler->on_body(std::string_view(data, n)); !st) {
      t->callback_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

// The source's count goes to libcurl as the number of bytes placed in buf, and 0 ends the upload.
// A failure aborts the upload and is reported as a transport error.
size_t OnReadBody(char* buf, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto n = (*t->source)(buf, size * count);
  if (!n) {
    t->source_error = n.error();
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

// libcurl calls this periodically during the transfer, and a non-zero return aborts it with
// CURLE_ABORTED_BY_CALLBACK. A failing Err() means the context has ended.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (!t->ctx->Err()) {
    t->aborted_by_context = true;
    return 1;
  }
  return 0;
}

// Declared here and defined after Impl, because they index Impl's share_locks.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp);
void UnlockShare(CURL*, curl_lock_data data, void* userp);

}  // namespace

// Upper-cases the first byte and lower-cases the rest: "GET" becomes "Get" and "delete" becomes
// "Delete".
std::string MethodForErrors(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  // Made on the first request: libcurl's global set-up loads the TLS
  // library, which a service that never reaches the cloud need not pay for.
  std::once_flag share_once;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data; every access mode takes the same
  // exclusive lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  // Guards only `idle`; creating and resetting handles happen outside it.
  std::mutex pool_mu;
  std::vector<HandlePair> idle;

  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {}

  CURLSH* Share() {
    std::call_once(share_once, [this] { InitShare(); });
    return share;
  }

  // `this` is the user data that the lock callbacks cast back. Cookies are shared only when a
  // cookie jar is enabled, and every request through this client then sees the same cookies.
  void InitShare() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (options.cookie_jar) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  // The easy handles are freed before the share, which libcurl refuses to clean up while handles
  // still use it.
  ~Impl() {
    for (auto& h : idle) {
      curl_multi_cleanup(h.multi);
      curl_easy_cleanup(h.easy);
    }
    if (share != nullptr) curl_share_cleanup(share);
  }

  // Reuses the pair released most recently. With none idle it creates a new pair after pool_mu has
  // been released.
  HandlePair Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        HandlePair h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Share();  // libcurl's global set-up comes before its first handle
    return HandlePair{curl_easy_init(), curl_multi_init()};
  }

  void Release(HandlePair h) {
    // The reset drops every option Do set, including the callback pointers into Do's Transfer and
    // the error buffer, before the pair is reused; a pair beyond kMaxIdleHandles is destroyed
    // instead.
    curl_easy_reset(h.easy);
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
  }

  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req,
                            const ResponseHandler& handler);
};

namespace {

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<HttpClient::Impl*>(userp)->share_locks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* userp) {
  static_cast<HttpClient::Impl*>(userp)->share_locks[data].unlock();
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The caller's headers go first, in order. A name with a colon and no value, as in "Expect:",
// tells libcurl to leave out a header it would add itself: Expect is always removed, and Accept
// and Content-Type are removed when the caller did not set them.
Slist BuildHeaderList(const ClientRequest& req, bool has_body) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no Accept or Content-Type
  // the caller did not ask for.
  list = curl_slist_append(list, "Expect:");
  if (!req.headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (has_body && !req.headers.Has("Content-Type")) {
    list = curl_slist_append(list, "Content-Type:");
  }
  return Slist(list);
}

// "Get \"<url>\": <reason>", secrets redacted.
Error TransportError(const ClientRequest& req, std::string_view reason,
                     Error::Kind kind = Error::Kind::kGeneric) {
  return Error(log::RedactSecrets(
                   fmt::format("{} \"{}\": {}", MethodForErrors(req.method), req.url, reason)),
               kind);
}

// The context's error, as the exchange reports it in its current phase.
Error ContextError(const ClientRequest& req, const Error& ctx_err, bool body_phase) {
  // In the body phase the context's error is returned as it is; before that it is wrapped with the
  // method and URL and keeps its kind.
  if (body_phase) return ctx_err;
  return TransportError(req, ctx_err.message(), ctx_err.kind());
}

}  // namespace

// With options.timeout worth 30000 and 5 s left on the context, 5000 ≤ 30000, so the deadline sets
// the limit and a timeout is reported as the context's. With 60 s left the client's 30000 stays. A
// deadline already past is clamped to 1 ms rather than 0, which would mean no limit.
Result<ClientResponse> HttpClient::Impl::Do(const Context& ctx, const ClientRequest& req,
                                            const ResponseHandler& handler) {
  if (auto st = ctx.Err(); !st) return Fail(ContextError(req, st.error(), false));

  long timeout_ms = static_cast<long>(options.timeout.count());
  bool deadline_sets_limit = false;  // the context's deadline, not ours, bounds the exchange
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - Context::Clock::now());
    long left_ms = std::max<long>(1, static_cast<long>(left.count()));
    deadline_sets_limit = timeout_ms == 0 || left_ms <= timeout_ms;
    timeout_ms = deadline_sets_limit ? left_ms : timeout_ms;
  }

  HandlePair handles = Acquire();
  CURL* easy = handles.easy;
  // libcurl gets pointers into this stack object, so the handle is removed from its multi before
  // Do returns.
  Transfer t;
  t.easy = easy;
  t.ctx = &ctx;
  t.handler = &handler;
  t.source = req.body_source ? &req.body_source : nullptr;

  const bool is_head = req.method == "HEAD";
  // Every method except GET and HEAD sends a body, which is empty when the request sets neither a
  // body nor a source.
  const bool has_body = !is_head && req.method != "GET";
  Slist headers = BuildHeaderList(req, has_body);
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(easy, CURLOPT_SHARE, Share());
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Stops libcurl from using signals, which a multithreaded process requires.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, for the first request and for every redirect, and the
  // certificate and host name are verified.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf.data());
  // `headers` owns the list and outlives both the transfer and the reset in Release.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!req.headers.Has("User-Agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  // An empty file name turns on libcurl's cookie engine without reading any file.
  if (options.cookie_jar) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  if (timeout_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (req.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Other methods are sent as a POST with the method name replaced, so PUT, PATCH or DELETE
    // carry their body the same way.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (t.source != nullptr) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnReadBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body_length));
    } else {
      // libcurl reads POSTFIELDS in place without copying it, and `req` outlives the transfer. The
      // explicit size lets empty or binary bodies through unchanged.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress reporting must be on for the transfer-info callback to run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  // Drive the transfer ourselves so that a cancelled context is seen within
  // kContextPollMillis even while the peer is silent.
  CURLcode result = CURLE_OK;
  curl_multi_add_handle(handles.multi, easy);
  for (;;) {
    int running = 0;
    // Performs one non-blocking step. `running` drops to 0 once the transfer has finished, and its
    // result is then read from the DONE message.
    CURLMcode mc = curl_multi_perform(handles.multi, &running);
    if (mc != CURLM_OK) {
      // A multi-level failure has no transfer code, so its text goes into errbuf and the final
      // message names it.
      result = CURLE_FAILED_INIT;
      snprintf(errbuf.data(), errbuf.size(), "%s", curl_multi_strerror(mc));
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handles.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // The context is also checked here, between steps, so a cancellation is seen even when
    // OnProgress does not run.
    if (!ctx.Err()) {
      t.aborted_by_context = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(handles.multi, nullptr, 0, kContextPollMillis, nullptr);
  }
  // Detached before Release, so the pooled pair goes back without an attached transfer.
  curl_multi_remove_handle(handles.multi, easy);

  // For example, a HEAD request or a 204 answer never reaches OnBody.
  if (result == CURLE_OK && !t.head_delivered) {
    // No body bytes arrived: the head still has to be seen.
    if (auto st = t.DeliverHead(); !st) t.callback_error = st.error();
  }
  Release(handles);

  // Errors are reported in this order: the handler's, then the context's, which covers transport
  // failures that happened because the context ended, then the upload source's. Success comes
  // next, and the remaining transport failures last.
  if (t.callback_error) return Fail(*t.callback_error);
  if (t.aborted_by_context || result != CURLE_OK) {
    if (auto st = ctx.Err(); !st) return Fail(ContextError(req, st.error(), t.head_delivered));
  }
  if (t.source_error) return Fail(TransportError(req, t.source_error->message()));
  if (result == CURLE_OK) return std::move(t.head);

  if (result == CURLE_OPERATION_TIMEDOUT) {
    // When the context's deadline set the limit, libcurl's timeout is reported as the context's
    // deadline error; otherwise it is reported as the client's own timeout, worded by phase.
    if (deadline_sets_limit) {
      return Fail(ContextError(req, Error::DeadlineExceeded(), t.head_delivered));
    }
    return Fail(TransportError(
        req,
        t.head_delivered
            ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
        Error::Kind::kDeadlineExceeded));
  }
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    return Fail(TransportError(req, fmt::format("stopped after {} redirects", options.max_redirects)));
  }
  // Uses libcurl's detailed message when it wrote one and the code's generic text otherwise,
  // trimmed of surrounding white space.
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(result);
  return Fail(TransportError(req, Trim(reason)));
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const Context& ctx, const ClientRequest& request) {
  std::string body;
  // Every chunk is appended to `body`, which is attached to the response only on success; a failed
  // exchange discards the bytes it read.
  ResponseHandler handler{.on_head = nullptr, .on_body = [&](std::string_view chunk) -> Status {
                            body.append(chunk);
                            return {};
                          }};
  auto resp = impl_->Do(ctx, request, handler);
  if (resp) resp->body = std::move(body);
  return resp;
}

Result<ClientResponse> HttpClient::Do(const Context& ctx, const ClientRequest& request,
                                      const ResponseHandler& handler) {
  return impl_->Do(ctx, request, handler);
}

HttpClient& DefaultHttpClient() {
  // Created on first use with default options and never deleted, so no destructor runs at exit and
  // the client stays usable until the process ends.
  static auto* client = new HttpClient();
  return *client;
}

}  // namespace nimbrel::net
