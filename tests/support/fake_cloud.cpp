/*
 * Runs one local HTTP server per cloud host (OAuth, API, upload, site), each on its own thread,
 * and answers requests from an in-memory drive model for tests. Every request except POST /sink
 * goes through Impl::Serve. Serve reads and parses the body, records the request in a log, then
 * picks a queued fault or a route by trying keys from the most to the least specific. Routes,
 * faults, the log, the drive map, upload sessions, issued download links, OAuth tokens and NAS
 * tasks all live in Impl behind one mutex; route handlers take that mutex themselves, so Serve
 * releases it before calling them. Uploads flow precreate, then superfile2 parts, then create, and
 * downloads flow filemetas, then /file/, then /cdn/.
 */
#include "support/fake_cloud.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/path.h"

namespace nimbrel::testing {
namespace {

// Part size limit for superfile2 uploads and the slice size BlockMD5s hashes by: 4 << 20 is 4 MiB,
// so a 9 MiB file gets three block hashes (4, 4 and 1 MiB).
constexpr std::size_t kBlockSize = 4 << 20;
// Cap passed to ReadBody in Serve; a request body above 64 MiB gets a 413 instead of being routed
// or logged.
constexpr std::size_t kMaxBody = 64 << 20;
// Reported as "uk" in the default account info and embedded in each download link's fid value.
constexpr std::int64_t kUk = 4005009946;
// Echoed as "oper_id" in every entry built by EntryJSON.
constexpr std::int64_t kOperID = 3372798398;

// Lower-case host label used as the first word of route keys; "?" comes back only for a value
// outside the four listed hosts.
const char* HostName(CloudHost h) {
  switch (h) {
    case CloudHost::kOAuth: return "oauth";
    case CloudHost::kAPI: return "api";
    case CloudHost::kUpload: return "upload";
    case CloudHost::kSite: return "site";
  }
  return "?";
}

// Builds the lookup key shared by routes and faults, e.g. (kAPI, "GET", "/rest/2.0/xpan/file",
// "list") gives "api GET /rest/2.0/xpan/file?list". An empty api_method leaves a trailing "?",
// which is the form Serve uses for plain-path and subtree keys.
std::string RouteKey(CloudHost host, std::string_view method, std::string_view path,
                     std::string_view api_method) {
  return fmt::format("{} {} {}?{}", HostName(host), method, path, api_method);
}

// Seconds since the epoch; used for mtimes, upload ids, rename prefixes and link timestamps.
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the extra
  // byte; resizing to the returned count drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The platform's "cloud md5": a data MD5 with a non-hex letter at index 9.
std::string CloudMD5(const std::string& md5) {
  // Anything not 32 characters long comes back unchanged. Otherwise the hex digit at index 9
  // (value 0..15) becomes the letter that many places after 'g', so '3' becomes 'j' and 'a'
  // becomes 'q'.
  if (md5.size() != 32) return md5;
  std::string out = md5;
  int v = std::isdigit(static_cast<unsigned char>(out[9])) ? out[9] - '0' : out[9] - 'a' + 10;
  out[9] = static_cast<char>('g' + v);
  return out;
}

int Category(const std::string& p, bool is_dir) {
  // Groups a path by its lower-cased extension into a small integer; folders and unrecognised
  // extensions share the same value, 6.
  if (is_dir) return 6;
  std::string ext = path::Ext(p);
  // Lowering first puts ".MP4" and ".mp4" in the same group.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp4" || ext == ".mkv" || ext == ".avi") return 1;
  if (ext == ".mp3" || ext == ".flac") return 2;
  if (ext == ".jpg" || ext == ".png" || ext == ".gif") return 3;
  if (ext == ".txt" || ext == ".pdf" || ext == ".doc" || ext == ".md") return 4;
  return 6;
}

// Content-Disposition parameter value (name="..."), with backslash escapes.
std::string DispositionParam(std::string_view header, std::string_view key) {
  // Scans each occurrence of key=" and accepts only one at the start of the header or right after
  // a space or semicolon. So looking up name in `form-data; filename="a"; name="b"` skips the
  // match inside filename and returns b. The value runs to the next unescaped quote, and a
  // backslash keeps the following character literally. With no acceptable occurrence the result is
  // an empty string.
  std::string needle = std::string(key) + "=\"";
  for (std::size_t at = header.find(needle); at != std::string_view::npos;
       at = header.find(needle, at + 1)) {
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
    std::string out;
    for (std::size_t i = at + needle.size(); i < header.size() && header[i] != '"'; ++i) {
      if (header[i] == '\\' && i + 1 < header.size()) ++i;
      out.push_back(header[i]);
    }
    return out;
  }
  return "";
}

// Splits a multipart/form-data body into fields. The boundary is taken from the Content-Type after
// "boundary=", cut at any following ';' and unquoted; a body that lacks that boundary yields no
// fields.
std::vector<MultipartField> ParseMultipart(std::string_view content_type, std::string_view body) {
  std::vector<MultipartField> fields;
  auto b = content_type.find("boundary=");
  if (b == std::string_view::npos) return fields;
  std::string boundary(content_type.substr(b + 9));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return fields;
  pos += delim.size();
  // Each round starts just past a delimiter, where "--" marks the closing delimiter. Otherwise two
  // bytes of CRLF are skipped, the headers run to the blank line, and the content runs to the next
  // CRLF plus delimiter. A part missing either terminator stops parsing, and the fields already
  // found are returned.
  while (pos + 2 <= body.size() && body.substr(pos, 2) != "--") {
    pos += 2;  // CRLF after the delimiter
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    MultipartField f;
    std::string_view heads = body.substr(pos, head_end - pos);
    // Header lines without a colon are ignored. Names are matched case-insensitively and values
    // lose leading spaces; only Content-Disposition and Content-Type are kept.
    while (!heads.empty()) {
      auto eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-disposition") {
        f.name = DispositionParam(value, "name");
        f.filename = DispositionParam(value, "filename");
      } else if (name == "content-type") {
        f.content_type = std::string(value);
      }
    }
    std::size_t content_start = head_end + 4;
    // The CRLF before the next delimiter belongs to the framing, so it is left out of the content.
    // pos then lands just past that delimiter for the next round's "--" check.
    auto next = body.find("\r\n" + delim, content_start);
    if (next == std::string_view::npos) break;
    f.content = std::string(body.substr(content_start, next - content_start));
    fields.push_back(std::move(f));
    pos = next + 2 + delim.size();
  }
  return fields;
}

// State of one upload between precreate and create, keyed by upload id in Impl::sessions.
// part_sizes gets every accepted part, while parts holds the bytes only when keep_uploads is set.
// Both are keyed by partseq, so re-sending a part replaces it.
struct UploadSession {
  std::string path;
  std::vector<std::string> block_list;
  std::map<std::int64_t, std::shared_ptr<const std::string>> parts;
  std::map<std::int64_t, std::int64_t> part_sizes;
};

// One task queued by the NAS upload or download routes; status is set to 0 at creation and no
// handler here changes it.
struct NasTask {
  std::uint64_t task_id = 0;
  int type = 0;  // 1 upload, 2 download
  std::string path;
  std::string target;
  int status = 0;
};

}  // namespace

// Collects the keys of the parsed query in that container's iteration order.
std::vector<std::string> RecordedRequest::QueryKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : query) keys.push_back(k);
  return keys;
}

// Shared state behind FakeCloud. The members from mu down are read and written only with mu held,
// except request_id, which is atomic so RequestID needs no lock.
struct FakeCloud::Impl {
  FakeCloud* self = nullptr;
  FakeCloudOptions options;

  struct HostServer {
    std::unique_ptr<net::Server> server;
    std::thread thread;
    std::string url;
  };
  std::map<CloudHost, HostServer> servers;

  mutable std::mutex mu;
  // Routes and fault queues are keyed by RouteKey strings.
  std::map<std::string, Route> routes;
  std::map<std::string, std::deque<Fault>> faults;
  std::vector<RecordedRequest> log;
  std::map<std::string, DriveEntry> drive;  // path -> entry; "/" is implicit
  // Counter handing out fs_ids; each new entry, including each copy, takes the next value.
  std::int64_t next_fs_id = 409855000047929;
  // Keyed by upload id; an entry is erased only by a successful create.
  std::map<std::string, UploadSession> sessions;
  std::int64_t next_session = 1;
  std::map<std::int64_t, std::string> issued_link_queries;  // fs_id -> signed query
  std::vector<NasTask> nas_tasks;
  // NAS task ids count up from 2^60 + 1.
  std::uint64_t next_task_id = (std::uint64_t{1} << 60) + 1;
  Json uinfo;
  Json quota;
  // OAuth model: codes not yet exchanged, the account of each access token
  // issued, and the refresh tokens not yet used, each with its account.
  std::map<std::string, Json> codes;
  // Tokens map to the account Json that the uinfo route returns. Access tokens are never removed
  // here, while a refresh token is erased when it is used.
  std::map<std::string, Json> access_tokens;
  std::map<std::string, Json> refresh_tokens;
  // Only reported as expires_in; no handler here rejects an access token for its age.
  std::int64_t token_lifetime = 2592000;
  std::uint64_t next_token = 1;
  std::string device_id = "104771607rs1607808";
  // Bumped by 7919 on each RequestID call.
  std::atomic<std::uint64_t> request_id{8135130000004482788ULL};

  // --- drive (callers hold mu) ------------------------------------------

  bool IsFolder(const std::string& p) const {
    // The root is never stored in drive, so it is special-cased; a path held by a file is not a
    // folder.
    if (p == "/") return true;
    auto it = drive.find(p);
    return it != drive.end() && it->second.is_dir;
  }

  void EnsureFolder(const std::string& p) {
    // Creates p and any missing ancestors, parents first through recursion, so a new parent gets a
    // smaller fs_id than its child. Stops at "/", "." or an empty path. An existing entry at p,
    // folder or file, is left as it is.
    if (p == "/" || p == "." || p.empty()) return;
    EnsureFolder(path::Dir(p));
    if (drive.contains(p)) return;
    DriveEntry e;
    e.fs_id = next_fs_id++;
    e.path = p;
    e.is_dir = true;
    e.mtime = Now();
    drive[p] = std::move(e);
  }

  std::int64_t PutFile(DriveEntry e) {
    // Stores e at its path with a new fs_id, creating missing parent folders first, and returns
    // that id. An existing entry at the same path is overwritten, but entries below it are not
    // touched.
    EnsureFolder(path::Dir(e.path));
    e.fs_id = next_fs_id++;
    std::int64_t id = e.fs_id;
    drive[e.path] = std::move(e);
    return id;
  }

  std::vector<DriveEntry> Children(const std::string& dir) const {
    // Direct children only: a full scan keeps the entries whose parent directory equals dir, in
    // the map's path order.
    std::vector<DriveEntry> out;
    for (const auto& [p, e] : drive) {
      if (path::Dir(p) == dir) out.push_back(e);
    }
    return out;
  }

  const DriveEntry* ByID(std::int64_t id) const {
    // Linear scan by fs_id. The returned pointer points into drive, so it stays valid only while
    // mu is held and the entry is not erased.
    for (const auto& [p, e] : drive) {
      if (e.fs_id == id) return &e;
    }
    return nullptr;
  }

  // Moves or copies the entry at `from` (and everything below it) to `to`.
  void Relocate(const std::string& from, const std::string& to, bool keep_source) {
    // Copies from and every path under it with the prefix rewritten, so moving "/a" to "/b" turns
    // "/a/x" into "/b/x"; a move also erases the originals during the scan. Anything at the
    // destination and below is then removed, its parent folders are created, and the copies are
    // inserted. A move keeps fs_ids, while a copy gives each new entry a fresh one.
    std::vector<DriveEntry> moved;
    for (auto it = drive.begin(); it != drive.end();) {
      const std::string& p = it->first;
      // Comparing with from + "/" keeps "/ab" from counting as under "/a".
      if (p == from || p.starts_with(from + "/")) {
        DriveEntry e = it->second;
        e.path = to + p.substr(from.size());
        moved.push_back(std::move(e));
        if (!keep_source) {
          it = drive.erase(it);
          continue;
        }
      }
      ++it;
    }
    Remove(to);
    EnsureFolder(path::Dir(to));
    for (auto& e : moved) {
      if (keep_source) e.fs_id = next_fs_id++;
      drive[e.path] = std::move(e);
    }
  }

  void Remove(const std::string& p) {
    // Erases p and everything below it, using the same "/"-suffixed prefix test.
    std::erase_if(drive, [&](const auto& kv) { return kv.first == p || kv.first.starts_with(p + "/"); });
  }

  Json EntryJSON(const DriveEntry& e) const {
    // Shapes a drive entry as listing JSON. All four timestamps come from the single mtime, and
    // category comes from Category.
    Json j = {{"fs_id", e.fs_id},
              {"path", e.path},
              {"server_filename", path::Base(e.path)},
              {"isdir", e.is_dir ? 1 : 0},
              {"size", e.size},
              {"category", Category(e.path, e.is_dir)},
              {"server_mtime", e.mtime},
              {"server_ctime", e.mtime},
              {"local_mtime", e.mtime},
              {"local_ctime", e.mtime},
              {"server_atime", 0},
              {"oper_id", kOperID},
              {"privacy", 0},
              {"unlist", 0},
              {"share", 0},
              {"wpfile", 0}};
    // Only files with block hashes get md5: the MD5 of the first block's hex digest string, passed
    // through CloudMD5.
    if (!e.is_dir && !e.block_md5s.empty()) j["md5"] = CloudMD5(FakeCloud::MD5Hex(e.block_md5s.front()));
    return j;
  }

  // fetch_add returns the old value, so consecutive ids differ by 7919.
  std::uint64_t RequestID() { return request_id.fetch_add(7919); }

  Json ErrnoBody(std::int64_t code, std::string_view errmsg = "") {
    // Error body with errno and a fresh request_id; errmsg is added only when it is non-empty.
    Json j = {{"errno", code}, {"request_id", RequestID()}};
    if (!errmsg.empty()) j["errmsg"] = errmsg;
    return j;
  }

  // --- dispatch -----------------------------------------------------------

  void Serve(CloudHost host, net::ResponseWriter& w, net::Request& r);
  void InstallDefaultRoutes();
};

void FakeCloud::Impl::Serve(CloudHost host, net::ResponseWriter& w, net::Request& r) {
  // POST /sink on any host is answered before recording and route lookup, so it never appears in
  // the log and cannot be faulted or overridden.
  if (r.method == "POST" && r.path == "/sink") {
    // Drains and counts a body without keeping it (benchmarks).
    std::vector<char> buf(256 << 10);
    std::uint64_t total = 0;
    // Reads until the body is absent, a read fails or a read returns zero bytes, then reports the
    // byte count.
    while (r.body) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    Reply(w, 200, Json{{"size", total}});
    return;
  }

  RecordedRequest rec;
  rec.host = host;
  rec.method = r.method;
  rec.path = r.path;
  rec.raw_query = r.raw_query;
  rec.query = r.query;
  rec.headers = r.headers;
  // The whole body is read up front, capped at kMaxBody; on failure the error message goes out as
  // a 413 and nothing is logged.
  auto body = r.ReadBody(kMaxBody);
  if (!body) {
    ReplyText(w, 413, "text/plain", body.error().message());
    return;
  }
  std::string content_type = r.headers.Get("Content-Type");
  // Only these two content types are parsed; any other body is kept raw in rec.body.
  if (content_type.starts_with("multipart/form-data")) {
    rec.multipart = ParseMultipart(content_type, *body);
  } else if (content_type.starts_with("application/x-www-form-urlencoded")) {
    rec.form = query::Parse(*body);
  }
  rec.body = std::move(*body);

  // Keys from the most to the least specific: this path with its "method"
  // value, this path, then every subtree ("/a/b/" for "/a/b/c").
  std::vector<std::string> keys = {RouteKey(host, r.method, r.path, rec.Query("method")),
                                   RouteKey(host, r.method, r.path, "")};
  // For "/cdn/42" the last '/' is at index 4, giving "/cdn/", then at index 0, giving "/"; after
  // index 0 the loop ends.
  for (auto slash = r.path.rfind('/'); slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : r.path.rfind('/', slash - 1)) {
    keys.push_back(RouteKey(host, r.method, r.path.substr(0, slash + 1), ""));
  }

  std::optional<Fault> fault;
  Route route;
  {
    std::lock_guard lock(mu);
    // The first key with a non-empty fault queue wins, and only the front fault of that queue is
    // used. A fault with times above zero is dropped after that many uses. One with times zero or
    // below stays at the front and applies to every later match.
    for (const std::string& key : keys) {
      auto it = faults.find(key);
      if (it == faults.end() || it->second.empty()) continue;
      fault = it->second.front();
      if (it->second.front().times > 0 && --it->second.front().times == 0) it->second.pop_front();
      break;
    }
    // Routes follow the same key order, so a route for the exact method value beats a plain-path
    // route, which beats any subtree route.
    for (const std::string& key : keys) {
      if (auto it = routes.find(key); it != routes.end()) {
        route = it->second;
        break;
      }
    }
    // The logged copy is trimmed when keep_bodies is off and the request was multipart: the raw
    // body and each file field's content are cleared, while plain form fields keep theirs. The
    // route still sees the full rec.
    RecordedRequest logged = rec;
    if (!options.keep_bodies && !logged.multipart.empty()) {
      logged.body.clear();
      for (auto& f : logged.multipart) {
        if (!f.filename.empty()) f.content.clear();
      }
    }
    log.push_back(std::move(logged));
  }

  // The mutex is already released here. Handlers lock mu themselves, and a delay under the lock
  // would stall every other request.
  if (fault) {
    // The sleep result is ignored, so a cancelled context shortens the delay without changing the
    // reply.
    if (fault->delay.count() > 0) (void)r.ctx.SleepFor(fault->delay);
    // A delay-only fault just holds the request, then falls through to normal routing.
    if (!fault->delay_only) {
      std::string text = fault->body;
      // An explicit body takes precedence. Otherwise an errno value builds the standard errno
      // JSON, and with neither the reply body is empty.
      if (text.empty() && fault->errno_value) {
        text = WriteJSON(ErrnoBody(*fault->errno_value, fault->errmsg));
      }
      ReplyText(w, fault->status, fault->content_type, text);
      return;
    }
  }
  // An empty route after trying every key means a 404.
  if (!route) {
    net::NotFound(w, r);
    return;
  }
  route(rec, w);
}

// Sets the default account and quota JSON, installs the routes, then starts one server per host.
// Routes go in before any server listens, so no request sees an empty table.
FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->options = options;
  impl_->uinfo = {{"avatar_url", "https://dss0.bdstatic.com/7Ls0a8Sm1A5BphGlnYG/sys/portrait/item/netdisk.1.3d20c095.jpg"},
                  {"baidu_name", "user***"},
                  {"errmsg", "succ"},
                  {"errno", 0},
                  {"netdisk_name", "网盘用户"},
                  {"request_id", "674030589892837201"},
                  {"uk", kUk},
                  {"vip_type", 2}};
  impl_->quota = {{"errno", 0},
                  {"total", 2205465706496},
                  {"used", 686653888910},
                  {"free", 1518811817586},
                  {"expire", false},
                  {"request_id", 4890482559098510375ULL}};
  impl_->InstallDefaultRoutes();
  for (CloudHost host : {CloudHost::kOAuth, CloudHost::kAPI, CloudHost::kUpload, CloudHost::kSite}) {
    auto& hs = impl_->servers[host];
    Impl* impl = impl_.get();
    // The handler captures the raw Impl pointer. It stays valid because the destructor stops and
    // joins every server thread before impl_ is destroyed.
    hs.server = std::make_unique<net::Server>(
        [impl, host](net::ResponseWriter& w, net::Request& r) { impl->Serve(host, w, r); });
    // Port 0 lets the OS pick a free port, which is read back for the URL; a failed listen aborts
    // the process.
    if (auto st = hs.server->Listen("127.0.0.1:0"); !st) std::abort();
    hs.url = fmt::format("http://127.0.0.1:{}", hs.server->port());
    hs.thread = std::thread([server = hs.server.get()] { (void)server->Serve(); });
  }
}

FakeCloud::~FakeCloud() {
  // Every server is closed before any join, so each Serve loop can return while the others are
  // still shutting down. Each thread is then joined and its server destroyed.
  for (auto& [host, hs] : impl_->servers) hs.server->Close();
  for (auto& [host, hs] : impl_->servers) {
    if (hs.thread.joinable()) hs.thread.join();
    hs.server.reset();
  }
}

// Maps each host to its local server URL; share_alt_host is a fixed host name, not one of these
// servers.
global::CloudHosts FakeCloud::Hosts() const {
  global::CloudHosts h;
  h.oauth_url = URL(CloudHost::kOAuth);
  h.api_url = URL(CloudHost::kAPI);
  h.upload_url = URL(CloudHost::kUpload);
  h.site_url = URL(CloudHost::kSite);
  h.share_alt_host = "yun.baidu.com";
  return h;
}

// at() throws for a host missing from servers; the constructor adds all four.
std::string FakeCloud::URL(CloudHost host) const { return impl_->servers.at(host).url; }

void FakeCloud::ExportEnvironment() const {
  // The final argument 1 overwrites existing values. The environment is process-wide, so later
  // code in the same process sees these URLs too.
  setenv("NIMBREL_OAUTH_URL", URL(CloudHost::kOAuth).c_str(), 1);
  setenv("NIMBREL_API_URL", URL(CloudHost::kAPI).c_str(), 1);
  setenv("NIMBREL_UPLOAD_URL", URL(CloudHost::kUpload).c_str(), 1);
  setenv("NIMBREL_SITE_URL", URL(CloudHost::kSite).c_str(), 1);
}

void FakeCloud::Handle(CloudHost host, std::string http_method, std::string path,
                       std::string api_method, Route route) {
  std::lock_guard lock(impl_->mu);
  // A later call with the same key replaces the earlier route.
  impl_->routes[RouteKey(host, http_method, path, api_method)] = std::move(route);
}

void FakeCloud::InjectFault(CloudHost host, std::string http_method, std::string path,
                            std::string api_method, Fault fault) {
  std::lock_guard lock(impl_->mu);
  // Faults for one key queue up, and Serve consumes them from the front.
  impl_->faults[RouteKey(host, http_method, path, api_method)].push_back(std::move(fault));
}

std::vector<RecordedRequest> FakeCloud::Requests() const {
  // Returns a copy, so the caller can inspect it while requests keep arriving.
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::Requests(std::string_view path, std::string_view api_method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // The path must match exactly; an empty api_method accepts any "method" query value.
    if (r.path == path && (api_method.empty() || r.Query("method") == api_method)) out.push_back(r);
  }
  return out;
}

void FakeCloud::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::int64_t FakeCloud::AddFolder(const std::string& p) {
  std::lock_guard lock(impl_->mu);
  // path::Clean normalises the path first. The returned id is that of whatever entry ends up at
  // the path, which is an existing file's id if one is already there.
  impl_->EnsureFolder(path::Clean(p));
  return impl_->drive.at(path::Clean(p)).fs_id;
}

std::int64_t FakeCloud::AddFile(const std::string& p, std::string bytes, std::int64_t mtime) {
  DriveEntry e;
  e.path = path::Clean(p);
  e.size = static_cast<std::int64_t>(bytes.size());
  e.mtime = mtime;
  // Block hashes are computed before taking the lock, so hashing a large payload does not hold up
  // the servers.
  e.block_md5s = BlockMD5s(bytes);
  // The bytes go into a shared_ptr to const, so entries copied by rapid upload or create share the
  // same buffer.
  e.bytes = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(impl_->mu);
  return impl_->PutFile(std::move(e));
}

std::int64_t FakeCloud::AddFileFromDisk(const std::string& p, const std::string& local_path,
                                        const std::vector<std::string>& block_md5s) {
  DriveEntry e;
  e.path = path::Clean(p);
  e.disk_path = local_path;
  // The entry's content is read from local_path at download time; only the size is taken now, via
  // lseek to the end. If the file cannot be opened, the size keeps DriveEntry's default. The given
  // block_md5s are stored as they are.
  int fd = ::open(local_path.c_str(), O_RDONLY);
  if (fd >= 0) {
    e.size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
  }
  e.mtime = Now();
  e.block_md5s = block_md5s;
  std::lock_guard lock(impl_->mu);
  return impl_->PutFile(std::move(e));
}

std::optional<DriveEntry> FakeCloud::Find(const std::string& p) const {
  std::lock_guard lock(impl_->mu);
  // Exact lookup with no path cleaning; the root is never found because it is not stored.
  auto it = impl_->drive.find(p);
  if (it == impl_->drive.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeCloud::ReadFile(const std::string& p) const {
  auto e = Find(p);
  // Entries from AddFileFromDisk have no bytes, so they give nullopt, as do folders and missing
  // paths.
  if (!e || e->is_dir || !e->bytes) return std::nullopt;
  return *e->bytes;
}

std::vector<DriveEntry> FakeCloud::Entries() const {
  std::lock_guard lock(impl_->mu);
  std::vector<DriveEntry> out;
  for (const auto& [p, e] : impl_->drive) out.push_back(e);
  return out;
}

void FakeCloud::SetUserInfo(Json uinfo) {
  std::lock_guard lock(impl_->mu);
  impl_->uinfo = std::move(uinfo);
}

void FakeCloud::SetQuota(Json quota) {
  std::lock_guard lock(impl_->mu);
  impl_->quota = std::move(quota);
}

void FakeCloud::Reply(net::ResponseWriter& w, int status, const Json& body) {
  ReplyText(w, status, "application/json; charset=utf-8", WriteJSON(body));
}

void FakeCloud::ReplyText(net::ResponseWriter& w, int status, std::string_view content_type,
                          std::string_view body) {
  // Headers must be set before WriteHeader, and an empty content type leaves the header out. The
  // result of Write is ignored, so a client that disconnects is not reported.
  if (!content_type.empty()) w.header().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);
}

void FakeCloud::AddAuthorizationCode(const std::string& code, Json uinfo) {
  std::lock_guard lock(impl_->mu);
  // Registers a code that the token endpoint accepts once, mapped to the account it should return.
  impl_->codes[code] = std::move(uinfo);
}

void FakeCloud::SetTokenLifetime(std::int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->token_lifetime = seconds;
}

void FakeCloud::SetRegisteredDeviceID(std::string device_id) {
  std::lock_guard lock(impl_->mu);
  impl_->device_id = std::move(device_id);
}

// Uses the same counter as the route replies, so its ids interleave with theirs.
std::uint64_t FakeCloud::NextRequestID() { return impl_->RequestID(); }

std::string FakeCloud::MD5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Lower-case hex of the MD5 digest: 16 bytes give 32 characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::vector<std::string> FakeCloud::BlockMD5s(std::string_view bytes) {
  std::vector<std::string> out;
  // One MD5 per kBlockSize slice; the last slice may be shorter.
  for (std::size_t at = 0; at < bytes.size(); at += kBlockSize) {
    out.push_back(MD5Hex(bytes.substr(at, kBlockSize)));
  }
  // An empty input still gets one entry, the MD5 of the empty string, so block lists are never
  // empty.
  if (out.empty()) out.push_back(MD5Hex(""));
  return out;
}

// --- default routes -----------------------------------------------------

void FakeCloud::Impl::InstallDefaultRoutes() {
  // Runs from the constructor before any server starts, so handle writes routes without mu. Each
  // handler captures this and locks mu itself.
  FakeCloud& cloud = *self;
  auto handle = [&](CloudHost host, const char* method, const char* path, const char* api,
                    Route route) { routes[RouteKey(host, method, path, api)] = std::move(route); };

  // File list: the folder's children by name; a missing folder is -9.
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/file", "list", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // A missing dir means root, and an unknown or non-folder dir gives errno -9. Children are
    // sorted by full path, reversed for desc=1, then paged: an empty start parses as 0 and limit
    // defaults to 1000. For 5 children with start=3 and limit=10, items 3 and 4 come back; a start
    // past the end gives an empty list.
    std::string dir = r.Query("dir").empty() ? "/" : r.Query("dir");
    std::lock_guard lock(mu);
    if (!IsFolder(dir)) return Reply(w, 200, ErrnoBody(-9));
    auto children = Children(dir);
    std::ranges::sort(children, {}, [](const DriveEntry& e) { return e.path; });
    if (r.Query("desc") == "1") std::ranges::reverse(children);
    std::size_t start = std::strtoull(r.Query("start").c_str(), nullptr, 10);
    std::size_t limit = r.Query("limit").empty() ? 1000 : std::strtoull(r.Query("limit").c_str(), nullptr, 10);
    Json list = Json::array();
    for (std::size_t i = start; i < children.size() && list.size() < limit; ++i) {
      list.push_back(EntryJSON(children[i]));
    }
    Reply(w, 200, Json{{"errno", 0}, {"guid_info", ""}, {"list", list}, {"request_id", RequestID()}, {"guid", 0}});
  });

  // Search: names containing the key, anywhere below "dir".
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/file", "search", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // Matches key as a case-sensitive substring of the base name, for entries strictly below dir
    // (dir itself excluded), in path order, keeping at most num (default 500). An empty key gives
    // errno 2 before the lock is taken.
    std::string key = r.Query("key");
    std::string dir = r.Query("dir").empty() ? "/" : r.Query("dir");
    std::size_t num = r.Query("num").empty() ? 500 : std::strtoull(r.Query("num").c_str(), nullptr, 10);
    if (key.empty()) return Reply(w, 200, ErrnoBody(2, "param error"));
    std::lock_guard lock(mu);
    Json list = Json::array();
    for (const auto& [p, e] : drive) {
      // For dir "/" every entry qualifies, since the root itself is not stored.
      bool below = dir == "/" || p.starts_with(dir + "/");
      if (below && path::Base(p).find(key) != std::string::npos && list.size() < num) {
        list.push_back(EntryJSON(e));
      }
    }
    Reply(w, 200, Json{{"errno", 0}, {"request_id", RequestID()}, {"has_more", 0}, {"list", list}, {"contentlist", Json::array()}});
  });

  // File manager: copy, move, rename, delete with per-item results.
  handle(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "filemanager", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // opera comes from the query; filelist and the default ondup come from the form. Each item
    // gets its own errno, and any non-zero one makes the overall errno 12, while earlier
    // successful items stay applied.
    std::string opera = r.Query("opera");
    auto list = ParseJSON(r.Form("filelist"));
    if (!list || !list->is_array()) return Reply(w, 200, ErrnoBody(2));
    std::string global_ondup = r.Form("ondup").empty() ? "fail" : r.Form("ondup");
    std::lock_guard lock(mu);
    Json info = Json::array();
    bool failed = false;
    for (const auto& item : *list) {
      std::int64_t code = 0;
      std::string src;
      if (opera == "delete") {
        // Delete items are plain path strings; the other operations need objects with path and,
        // except for rename, dest.
        src = item.is_string() ? item.get<std::string>() : "";
        if (!drive.contains(src)) code = -9;
        else Remove(src);
      } else if (item.is_object()) {
        src = item.value("path", "");
        // Rename stays in the source's folder. newname defaults to the source's base name, so a
        // move without newname keeps the name.
        std::string dest = opera == "rename" ? path::Dir(src) : item.value("dest", "");
        std::string target = path::Join(dest, item.value("newname", path::Base(src)));
        std::string ondup = item.value("ondup", global_ondup);
        // Checks run in this order. A missing source gives -9, and a target equal to the source is
        // a successful no-op. An occupied target fails with -8 for rename or ondup "fail"; with
        // ondup "skip" it is left alone and reported as success. Any other ondup value overwrites
        // through Relocate, which clears the target first.
        if (!drive.contains(src)) {
          code = -9;
        } else if (target == src) {
          code = 0;
        } else if (drive.contains(target) && (opera == "rename" || ondup == "fail")) {
          code = -8;
        } else if (!(drive.contains(target) && ondup == "skip")) {
          // Creates the destination folder if needed; EnsureFolder leaves a file already at dest
          // in place.
          if (!IsFolder(dest)) EnsureFolder(dest);
          Relocate(src, target, opera == "copy");
        }
      } else {
        code = 2;
      }
      failed = failed || code != 0;
      info.push_back(Json{{"errno", code}, {"path", src}});
    }
    Reply(w, 200, Json{{"errno", failed ? 12 : 0}, {"info", info}, {"request_id", RequestID()}});
  });

  // Pre-create: rapid upload when a file with the same blocks exists, else
  // an upload session.
  handle(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "precreate", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // A rapid upload needs block_list and size from the form to match an existing file exactly;
    // otherwise a session is opened. A missing or non-array block_list, or a target not starting
    // with "/", gives errno 2.
    auto blocks = ParseJSON(r.Form("block_list"));
    std::string target = r.Form("path");
    if (!blocks || !blocks->is_array() || !target.starts_with("/")) return Reply(w, 200, ErrnoBody(2));
    std::vector<std::string> block_list;
    for (const auto& b : *blocks) block_list.push_back(b.is_string() ? b.get<std::string>() : "");
    std::int64_t size = std::strtoll(r.Form("size").c_str(), nullptr, 10);
    std::lock_guard lock(mu);
    for (const auto& [p, e] : drive) {
      // The first matching file in path order is copied. Its bytes and disk_path are shared, the
      // path becomes target, mtime becomes now, and PutFile assigns a new fs_id and replaces
      // anything already at target. return_type 2 tells the client that no parts are needed.
      if (options.rapid_upload && !e.is_dir && e.size == size && e.block_md5s == block_list) {
        DriveEntry copy = e;
        copy.path = target;
        copy.mtime = Now();
        PutFile(copy);
        const DriveEntry& made = drive.at(target);
        return Reply(w, 200, Json{{"errno", 0}, {"return_type", 2},
                                  {"info", {{"fs_id", made.fs_id}, {"path", target}, {"size", size},
                                            {"md5", CloudMD5(block_list.front())}, {"ctime", made.mtime},
                                            {"mtime", made.mtime}, {"isdir", 0}, {"category", Category(target, false)}}},
                                  {"request_id", RequestID()}});
      }
    }
    // The upload id is "N1-" plus base64 of a host, the time and a per-process counter, so two
    // precreates in the same second still differ.
    std::string upload_id =
        "N1-" + Base64(fmt::format("127.0.0.1:{}:{}", Now(), 8786049862532395726LL + next_session++));
    sessions[upload_id] = UploadSession{.path = target, .block_list = block_list, .parts = {}, .part_sizes = {}};
    Json needed = Json::array();
    // Every index is listed as needed; no partial resume is modelled.
    for (std::size_t i = 0; i < block_list.size(); ++i) needed.push_back(i);
    Reply(w, 200, Json{{"path", target}, {"uploadid", upload_id}, {"return_type", 1}, {"block_list", needed},
                       {"errno", 0}, {"request_id", RequestID()}});
  });

  // One part, multipart field "file"; answers the part's MD5.
  handle(CloudHost::kUpload, "POST", "/rest/2.0/pcs/superfile2", "upload", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // The last field named "file" wins, and its content is the part.
    const MultipartField* file = nullptr;
    for (const auto& f : r.multipart) {
      if (f.name == "file") file = &f;
    }
    auto upload_error = [&](int code, const char* msg) {
      Reply(w, 200, Json{{"error_code", code}, {"error_msg", msg}, {"request_id", RequestID()}});
    };
    if (file == nullptr) return upload_error(31023, "param error");
    std::int64_t seq = std::strtoll(r.Query("partseq").c_str(), nullptr, 10);
    // The MD5 is computed before locking and only when keep_uploads is on; otherwise the reply
    // carries an empty md5.
    std::string md5 = options.keep_uploads ? MD5Hex(file->content) : "";
    std::lock_guard lock(mu);
    auto it = sessions.find(r.Query("uploadid"));
    // Fails with 31355 unless the upload id is known and the path query equals the path given at
    // precreate. Parts above kBlockSize are refused with 31364. The part's size is always
    // recorded, its bytes only with keep_uploads.
    if (it == sessions.end() || it->second.path != r.Query("path")) return upload_error(31355, "invalid uploadid");
    if (file->content.size() > kBlockSize) return upload_error(31364, "superfile2 part too large");
    it->second.part_sizes[seq] = static_cast<std::int64_t>(file->content.size());
    if (options.keep_uploads) it->second.parts[seq] = std::make_shared<const std::string>(file->content);
    Reply(w, 200, Json{{"md5", md5}, {"request_id", RequestID()}});
  });

  // Create: folders, or files assembled from a session's parts.
  handle(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "create", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    std::string target = r.Form("path");
    int rtype = std::atoi(r.Form("rtype").c_str());
    // rtype and isdir come from the form. A relative path gives -7, and an existing target fails
    // with -8 for folders and for rtype 0.
    if (!target.starts_with("/")) return Reply(w, 200, ErrnoBody(-7));
    std::lock_guard lock(mu);
    if (drive.contains(target) && (r.Form("isdir") == "1" || rtype == 0)) return Reply(w, 200, ErrnoBody(-8));
    if (r.Form("isdir") == "1") {
      // Folder creation also creates any missing parents.
      EnsureFolder(target);
      const DriveEntry& e = drive.at(target);
      return Reply(w, 200, Json{{"fs_id", e.fs_id}, {"path", target}, {"ctime", e.mtime}, {"mtime", e.mtime},
                                {"status", 0}, {"isdir", 1}, {"errno", 0}, {"name", target}, {"category", 6}});
    }
    auto blocks = ParseJSON(r.Form("block_list"));
    if (!blocks || !blocks->is_array()) return Reply(w, 200, ErrnoBody(2));
    std::vector<std::string> block_list;
    for (const auto& b : *blocks) block_list.push_back(b.is_string() ? b.get<std::string>() : "");
    std::int64_t size = std::strtoll(r.Form("size").c_str(), nullptr, 10);

    DriveEntry e;
    e.path = target;
    e.size = size;
    e.mtime = Now();
    e.block_md5s = block_list;
    auto session = sessions.find(r.Form("uploadid"));
    // Without a known upload id, the file is made only if some stored file has the same size and
    // block list. The last such match in path order lends its bytes and disk_path; with no match
    // the reply is 31355.
    if (session == sessions.end()) {
      const DriveEntry* same = nullptr;
      for (const auto& [p, d] : drive) {
        if (!d.is_dir && d.size == size && d.block_md5s == block_list) same = &d;
      }
      if (same == nullptr) return Reply(w, 200, ErrnoBody(31355, "uploadid not found"));
      e.bytes = same->bytes;
      e.disk_path = same->disk_path;
    } else {
      auto content = std::make_shared<std::string>();
      std::int64_t total = 0;
      // Each listed block index must have a part with the same partseq, except part 0 of a
      // zero-size file, which may be absent. The part sizes must add up to size.
      for (std::size_t i = 0; i < block_list.size(); ++i) {
        auto part = session->second.part_sizes.find(static_cast<std::int64_t>(i));
        if (part == session->second.part_sizes.end()) {
          if (size == 0 && i == 0) continue;
          return Reply(w, 200, ErrnoBody(31363, "block miss in superfile2"));
        }
        total += part->second;
        // With keep_uploads each part's MD5 must equal the listed hash, and the parts are joined
        // in index order. Without it only sizes are checked, and the file has no bytes.
        if (options.keep_uploads) {
          const auto& bytes = session->second.parts.at(static_cast<std::int64_t>(i));
          if (MD5Hex(*bytes) != block_list[i]) return Reply(w, 200, ErrnoBody(31190, "file does not exist"));
          content->append(*bytes);
        }
      }
      if (total != size) return Reply(w, 200, ErrnoBody(31190, "file does not exist"));
      if (options.keep_uploads) e.bytes = std::move(content);
      // The session is erased only here, after every check has passed, so a failed create can be
      // retried with the same upload id.
      sessions.erase(session);
    }
    // rtype 1 with an occupied target stores under a new name, e.g. "/a/b.txt" becomes
    // "/a/<now>_b.txt". Other rtype values replace the target, and Remove also clears anything
    // below it.
    if (drive.contains(target) && rtype == 1) {
      e.path = path::Join(path::Dir(target), fmt::format("{}_{}", Now(), path::Base(target)));
    }
    Remove(e.path);
    PutFile(e);
    const DriveEntry& made = drive.at(e.path);
    Reply(w, 200, Json{{"category", Category(made.path, false)}, {"ctime", made.mtime}, {"fs_id", made.fs_id},
                       {"isdir", 0}, {"md5", CloudMD5(block_list.empty() ? "" : block_list.front())},
                       {"mtime", made.mtime}, {"path", made.path}, {"server_filename", path::Base(made.path)},
                       {"size", size}, {"errno", 0}, {"name", made.path}});
  });

  // File metadata with download links on the upload host.
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/multimedia", "filemetas", [this, &cloud](const RecordedRequest& r, net::ResponseWriter& w) {
    // fsids is a JSON array; non-integer and unknown ids are skipped. If none remain, the reply is
    // errno 12 with one -9 item.
    auto ids = ParseJSON(r.Query("fsids"));
    if (!ids || !ids->is_array()) return Reply(w, 200, ErrnoBody(2));
    std::lock_guard lock(mu);
    Json list = Json::array();
    for (const auto& id : *ids) {
      const DriveEntry* e = id.is_number_integer() ? ByID(id.get<std::int64_t>()) : nullptr;
      if (e == nullptr) continue;
      std::string md5 = e->block_md5s.empty() ? "" : e->block_md5s.front();
      Json item = EntryJSON(*e);
      item["filename"] = path::Base(e->path);
      // With dlink=1 each file gets a fresh signed query, stored per fs_id so /file/ can check it;
      // a newer request replaces the stored query for that id. The link path carries the CloudMD5
      // form of the first block hash.
      if (r.Query("dlink") == "1" && !e->is_dir) {
        std::string signed_query = fmt::format(
            "fid={}-250528-{}&rt=pr&sign=FDtAERV-{}%3D&expires=8h&chkbd=0&chkv=3&dp-logid={}&dp-callid=0"
            "&dstime={}&r=499135968&origin_appid=27128669&file_type=0",
            kUk, e->fs_id, md5.substr(0, 12), RequestID(), Now());
        issued_link_queries[e->fs_id] = signed_query;
        item["dlink"] = fmt::format("{}/file/{}?{}", cloud.URL(CloudHost::kUpload), CloudMD5(md5), signed_query);
      }
      list.push_back(item);
    }
    if (list.empty()) {
      return Reply(w, 200, Json{{"errno", 12}, {"info", Json::array({Json{{"errno", -9}}})}, {"request_id", RequestID()}});
    }
    // request_id goes out as a string in this reply, unlike the numeric one in most other replies.
    Reply(w, 200, Json{{"errmsg", "succ"}, {"errno", 0}, {"list", list}, {"names", Json::object()},
                       {"request_id", std::to_string(RequestID())}});
  });

  // Download link: checks the signed query, the token and the User-Agent,
  // then redirects to the content.
  handle(CloudHost::kUpload, "GET", "/file/", "", [this, &cloud](const RecordedRequest& r, net::ResponseWriter& w) {
    // Reached through the "/file/" subtree key. Checks run in order, each refusal being a 403: an
    // empty User-Agent or one containing "Mozilla" gives 31326, a missing access_token gives
    // 31045, and a raw query not starting with the last query issued for that fs_id gives 31362.
    auto refuse = [&](int code, const char* msg) {
      Reply(w, 403, Json{{"error_code", code}, {"error_msg", msg}, {"request_id", RequestID()}});
    };
    std::string fid = r.Query("fid");
    // fs_id is the number after the last '-' in fid; with no '-' the whole fid is parsed.
    std::int64_t fs_id = std::strtoll(fid.substr(fid.rfind('-') + 1).c_str(), nullptr, 10);
    std::string ua = r.headers.Get("User-Agent");
    if (ua.empty() || ua.find("Mozilla") != std::string::npos) return refuse(31326, "user is not authorized, hitcode:119");
    if (r.Query("access_token").empty()) return refuse(31045, "access_token verification failed");
    {
      std::lock_guard lock(mu);
      auto issued = issued_link_queries.find(fs_id);
      // A prefix match lets the client append parameters such as access_token after the signed
      // part.
      if (issued == issued_link_queries.end() || !r.raw_query.starts_with(issued->second)) {
        return refuse(31362, "sign error");
      }
    }
    // On success, a 302 points to the /cdn/ route for the same fs_id.
    w.header().Set("Location", fmt::format("{}/cdn/{}", cloud.URL(CloudHost::kUpload), fs_id));
    ReplyText(w, 302, "text/html", "");
  });

  // Content behind a download link; the real data MD5 in Content-MD5/ETag.
  handle(CloudHost::kUpload, "GET", "/cdn/", "", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // fs_id is the last path segment. The entry is copied under the lock and streamed without it,
    // so a slow client does not block other requests. Folders and unknown ids give a 404.
    std::int64_t fs_id = std::strtoll(path::Base(r.path).c_str(), nullptr, 10);
    DriveEntry e;
    {
      std::lock_guard lock(mu);
      const DriveEntry* found = ByID(fs_id);
      if (found == nullptr || found->is_dir) {
        return Reply(w, 404, Json{{"error_code", 31066}, {"error_msg", "file does not exist"}});
      }
      e = *found;
    }
    w.header().Set("Content-Type", "application/octet-stream");
    w.header().Set("Content-Length", std::to_string(e.size));
    // In-memory content gets Content-MD5 and ETag set to the data's own MD5, unlike the altered
    // md5 shown in listings.
    if (e.bytes) {
      std::string md5 = MD5Hex(*e.bytes);
      w.header().Set("Content-MD5", md5);
      w.header().Set("ETag", md5);
      w.WriteHeader(200);
      (void)w.Write(*e.bytes);
      return;
    }
    // Disk-backed content is sent in 256 KiB reads after the status line. Reading stops at end of
    // file, on a read error or on a failed write, and if the file cannot be opened the response
    // ends after its headers.
    w.WriteHeader(200);
    int fd = ::open(e.disk_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buf(256 << 10);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    ::close(fd);
  });

  // Account.
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/nas", "uinfo", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // A token issued by the token route returns its account; any other token, or none, gets the
    // default uinfo.
    std::lock_guard lock(mu);
    auto account = access_tokens.find(r.Query("access_token"));
    Reply(w, 200, account != access_tokens.end() ? account->second : uinfo);
  });

  // OAuth token endpoint: codes are single use, and so are refresh tokens.
  handle(CloudHost::kOAuth, "GET", "/oauth/2.0/token", "", [this](const RecordedRequest& r, net::ResponseWriter& w) {
    // grant_type picks the map: refresh_token looks in refresh_tokens, and every other grant looks
    // in codes. Unsupported grants are refused with a 400 before the lookup.
    auto refuse = [&](const char* error, const std::string& description) {
      Reply(w, 400, Json{{"error", error}, {"error_description", description}});
    };
    std::lock_guard lock(mu);
    const std::string grant = r.Query("grant_type");
    auto& pending = grant == "refresh_token" ? refresh_tokens : codes;
    const std::string key = r.Query(grant == "refresh_token" ? "refresh_token" : "code");
    if (grant != "authorization_code" && grant != "refresh_token") {
      return refuse("unsupported_grant_type", "unsupported grant type");
    }
    // An unknown key is refused. A found entry is erased, so each code and each refresh token
    // works only once.
    auto it = pending.find(key);
    if (it == pending.end()) {
      return grant == "refresh_token" ? refuse("expired_token", "refresh token has been used")
                                      : refuse("invalid_grant", "Invalid authorization code: " + key);
    }
    Json account = std::move(it->second);
    pending.erase(it);
    // Both new tokens share a 32-digit zero-padded hex serial taken from next_token, so 1 gives 31
    // zeros followed by 1. The previous access token is not removed, so it stays usable.
    const std::string serial = fmt::format("{:032x}", next_token++);
    const std::string access = "121." + serial + ".YmKOAwBD9yPy4rA8Tdm1pK";
    const std::string refresh = "122." + serial + ".1wF2ndTxEQrZ6tr9mDd6Ma";
    access_tokens[access] = account;
    refresh_tokens[refresh] = account;
    Reply(w, 200, Json{{"expires_in", token_lifetime}, {"refresh_token", refresh}, {"access_token", access},
                       {"session_secret", ""}, {"session_key", ""}, {"scope", "basic netdisk"}});
  });

  // NAS device registration and binding.
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "register", [this](const RecordedRequest&, net::ResponseWriter& w) {
    // The device id is read under the lock because SetRegisteredDeviceID can change it.
    std::lock_guard lock(mu);
    Reply(w, 200, Json{{"device_id", device_id}, {"errno", 0}, {"errmsg", ""},
                       {"request_id", std::to_string(RequestID())}});
  });
  handle(CloudHost::kAPI, "GET", "/rest/2.0/xpan/device", "bind", [this](const RecordedRequest&, net::ResponseWriter& w) {
    // Binding always succeeds.
    Reply(w, 200, Json{{"errno", 0}, {"errmsg", ""}, {"request_id", std::to_string(RequestID())}});
  });
  handle(CloudHost::kAPI, "GET", "/api/quota", "", [this](const RecordedRequest&, net::ResponseWriter& w) {
    // Returns the stored quota JSON as it is, including its own request_id.
    std::lock_guard lock(mu);
    Reply(w, 200, quota);
  });

  // NAS task service.
  auto nas = [&](const char* http_method, const char* api, auto body) {
    // Registers a NAS route that requires a device_id query (errno 2 without it) and runs the body
    // under mu. The bodies below can therefore touch nas_tasks and the counters without locking.
    handle(CloudHost::kAPI, http_method, "/rest/2.0/xpan/nas", api,
           [this, body](const RecordedRequest& r, net::ResponseWriter& w) {
             if (r.Query("device_id").empty()) return Reply(w, 200, ErrnoBody(2, "device_id required"));
             std::lock_guard lock(mu);
             Reply(w, 200, body(r));
           });
  };
  nas("POST", "upload", [this](const RecordedRequest& r) {
    // One upload task per item in the form's list, each with target_path as its target; a missing
    // or invalid list yields an empty list with errno 0.
    auto items = ParseJSON(r.Form("list"));
    Json list = Json::array();
    if (items && items->is_array()) {
      for (const auto& item : *items) {
        NasTask t{.task_id = next_task_id++, .type = 1, .path = item.value("path", ""), .target = r.Form("target_path"), .status = 0};
        list.push_back(Json{{"path", t.path}, {"task_id", t.task_id}});
        nas_tasks.push_back(t);
      }
    }
    return Json{{"errno", 0}, {"errmsg", "succ"}, {"list", list}, {"succ_count", list.size()}, {"request_id", RequestID()}};
  });
  nas("POST", "download", [this](const RecordedRequest& r) {
    auto ids = ParseJSON(r.Form("fs_ids"));
    Json list = Json::array();
    if (ids && ids->is_array()) {
      for (const auto& id : *ids) {
        // The task path is the JSON text of the id, so 42 becomes "42".
        NasTask t{.task_id = next_task_id++, .type = 2, .path = id.dump(), .target = r.Form("save_path"), .status = 0};
        list.push_back(Json{{"fs_id", id}, {"task_id", t.task_id}});
        nas_tasks.push_back(t);
      }
    }
    return Json{{"errno", 0}, {"errmsg", "succ"}, {"list", list}, {"succ_count", list.size()}, {"request_id", RequestID()}};
  });
  nas("GET", "progress", [this](const RecordedRequest& r) {
    Json list = Json::array();
    // type 0, or a missing type, lists every task; any other value lists only tasks of that type.
    int type = std::atoi(r.Query("type").c_str());
    for (const auto& t : nas_tasks) {
      if (type != 0 && t.type != type) continue;
      list.push_back(Json{{"task_id", t.task_id}, {"type", t.type}, {"path", t.path}, {"target", t.target}, {"status", t.status}});
    }
    return Json{{"errno", 0}, {"errmsg", "succ"}, {"list", list}, {"request_id", RequestID()}};
  });
  nas("GET", "operate", [this](const RecordedRequest& r) {
    // Only checks that the task exists; no status is changed.
    std::uint64_t id = std::strtoull(r.Query("task_id").c_str(), nullptr, 10);
    bool known = std::ranges::any_of(nas_tasks, [&](const NasTask& t) { return t.task_id == id; });
    return known ? Json{{"errno", 0}, {"errmsg", "succ"}, {"request_id", RequestID()}} : ErrnoBody(2, "task not found");
  });
  nas("POST", "batch", [this](const RecordedRequest&) {
    // Always succeeds.
    return Json{{"errno", 0}, {"errmsg", "succ"}, {"request_id", RequestID()}};
  });
  nas("GET", "file_diff", [this](const RecordedRequest& r) {
    // Echoes the cursor, "0" when absent, and reports no changes with has_more false.
    std::string cursor = r.Query("cursor").empty() ? "0" : r.Query("cursor");
    return Json{{"errno", 0}, {"cursor", cursor}, {"has_more", false}, {"file_diff", Json::array()}, {"request_id", RequestID()}};
  });
}

}  // namespace nimbrel::testing
