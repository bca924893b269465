// Direct transfers of BaiduClient: UploadFile (pre-create with the block
// MD5 list, numbered parts, create) and DownloadFile (download link,
// streamed copy to disk).
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/query.h"
#include "base/strings.h"
#include "pan/baidu_block_md5.h"
#include "pan/baidu_client.h"
#include "pan/baidu_internal.h"

namespace nimbrel::pan {
namespace {

// Part i covers the bytes from i*kBlockSize, and the part count is taken from the number of block
// digests, so the parts line up with the block list sent to precreate.
constexpr std::int64_t kBlockSize = kUploadBlockSize;
// The largest 32-bit signed value; the create request carries the size as std::int32_t, so larger
// files are refused here before any hashing or network work.
constexpr std::int64_t kMaxUploadSize = 2147483647;
constexpr const char kPartType[] = "tmpfile";
constexpr std::int32_t kOverwrite = 3;

// An empty callback is allowed and skipped, so every report below can go through here
// unconditionally.
void Report(const ProgressFunc& progress, std::int64_t percent, std::int64_t done, std::int64_t total) {
  if (progress) progress(TransferProgress{.Percent = percent, .Transferred = done, .Total = total});
}

// An open file descriptor, closed on every way out.
class File {
 public:
  // Takes ownership of fd; a negative fd from a failed open is held but never closed.
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so each descriptor is closed exactly once.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A number truncated toward zero, a text holding a base-10 integer, else 0.
std::int64_t ReadLooseInt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Truncation goes toward zero on both sides: 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number_float()) return static_cast<std::int64_t>(std::trunc(it->get<double>()));
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::int64_t v = 0;
    // A leading '+' is skipped because std::from_chars does not accept it, while '-' stays and
    // parses; "+42" gives 42, "4x" gives 0 because end stops short, and "" or "+" give 0 because
    // begin equals end.
    const char* begin = s.data() + (s.starts_with('+') ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && begin != end ? v : 0;
  }
  return 0;
}

// A name for the part's file field, as a staged temporary file would have.
std::string PartFileName() {
  unsigned char r[4];
  RAND_bytes(r, sizeof r);
  // The four random bytes are packed big-endian into one unsigned 32-bit number printed in
  // decimal.
  return fmt::format("nimbrel-upload-part-{}", (std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 |
                                                std::uint32_t{r[2]} << 8 | r[3]));
}

// The link with the access token appended to its query as it stands (the
// platform signs that query; re-encoding it breaks the signature). A link
// whose first access_token already has a value is returned unchanged; an
// empty one gets the token in place.
std::string WithAccessToken(const std::string& link, const std::string& token) {
  std::string_view rest = link;
  std::string fragment;
  // The fragment is cut off first so a '#' part never joins the query; it is reattached at the end
  // of every result.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  auto qmark = rest.find('?');
  // With no '?' the whole link, minus any fragment, is the base and the query is empty.
  std::string base(rest.substr(0, qmark));
  std::string raw = qmark == std::string_view::npos ? "" : std::string(rest.substr(qmark + 1));
  std::string param = "access_token=" + query::Escape(token);

  std::vector<std::string> pieces;
  // The "<=" bound lets a trailing '&' yield a final empty piece ("a=1&" gives "a=1" and ""),
  // while an empty query yields no pieces at all.
  for (std::size_t start = 0; start <= raw.size() && !raw.empty();) {
    auto amp = raw.find('&', start);
    if (amp == std::string::npos) amp = raw.size();
    pieces.push_back(raw.substr(start, amp - start));
    start = amp + 1;
  }
  for (auto& piece : pieces) {
    auto eq = piece.find('=');
    // Keys are compared after unescaping, so an escaped spelling of access_token still matches; a
    // key that fails to unescape is passed over.
    auto key = query::Unescape(piece.substr(0, eq));
    if (!key || *key != "access_token") continue;
    // A piece with no '=' counts as having an empty value.
    std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
    if (!value.empty()) return link;
    // Only the first access_token piece decides; the rest are rejoined verbatim, so
    // "?a=1&access_token=&b=2" becomes "?a=1&access_token=T&b=2".
    piece = param;
    return base + "?" + fmt::format("{}", fmt::join(pieces, "&")) + fragment;
  }
  if (raw.empty()) return base + "?" + param + fragment;
  return base + "?" + raw + "&" + param + fragment;
}

// Where a download of `remote_path` goes for the local target given.
std::string resolveLocalTarget(const std::string& local_target, const std::string& remote_path) {
  std::string name = path::Base(remote_path);
  // An empty target means the remote base name, relative to the working folder.
  if (local_target.empty()) return name;
  struct stat st{};
  // A trailing '/' marks a folder even when it does not exist yet, since DownloadFile creates the
  // parent folders later; an existing folder counts too, and anything else is the file path
  // itself.
  if (local_target.ends_with('/') ||
      (::stat(local_target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return path::Join(local_target, name);
  }
  return local_target;
}

}  // namespace

// Returns the upload id and whether the platform reports return_type 2, in which case UploadFile
// sends no parts and an empty id is accepted.
Result<std::pair<std::string, bool>> BaiduClient::precreateUpload(const Context& ctx,
                                                                  const std::string& token,
                                                                  const std::string& remote_path,
                                                                  std::int64_t size,
                                                                  const std::string& block_list) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = hosts_.api_url + "/rest/2.0/xpan/file?method=precreate&openapi=xpansdk&access_token=" +
            query::Escape(token);
  req.body = query::Encode({{"path", remote_path},
                            {"isdir", "0"},
                            {"size", std::to_string(size)},
                            {"autoinit", "1"},
                            {"block_list", block_list},
                            {"rtype", "3"}});
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json; charset=UTF-8");
  auto resp = httpClient->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Any status of 300 or above fails with the trimmed response body as the message.
  if (resp->status >= 300) {
    return Fail("precreate request failed: " + std::string(strings::TrimSpace(resp->body)));
  }
  auto decode_error = [](const Error& e) { return Fail(e.Wrap("decode precreate response failed")); };
  auto answer = ParseJSON(resp->body);
  if (!answer) return decode_error(answer.error());
  if (!answer->is_object()) return decode_error(baidu::NotAnObject(*answer, "pan.precreateResponse"));
  std::int64_t errno_value = 0;
  std::string errmsg, upload_id;
  // All three reads run before the loop, and the first failure in this order is the one reported.
  for (auto st : {baidu::ReadInt(*answer, "precreateResponse", "errno", errno_value),
                  baidu::ReadString(*answer, "precreateResponse", "errmsg", errmsg),
                  baidu::ReadString(*answer, "precreateResponse", "uploadid", upload_id)}) {
    if (!st) return decode_error(st.error());
  }
  // A nonzero errno fails with errmsg when present, else with the number itself.
  if (errno_value != 0) {
    if (!errmsg.empty()) return Fail(errmsg);
    return Fail(fmt::format("precreate errno={}", errno_value));
  }
  // return_type is read loosely because it may come as a number or as text; a missing or
  // unparsable value reads as 0, so not rapid.
  bool rapid = ReadLooseInt(*answer, "return_type") == 2;
  if (upload_id.empty() && !rapid) return Fail("precreate response missing uploadid");
  return std::pair{upload_id, rapid};
}

Status BaiduClient::uploadPart(const Context& ctx, const std::string& token,
                               const std::string& remote_path, const std::string& upload_id,
                               std::int64_t index, std::string_view bytes) {
  openapi::Pcssuperfile2Request r;
  r.access_token = token;
  r.partseq = std::to_string(index);
  r.path = remote_path;
  r.uploadid = upload_id;
  r.type_ = kPartType;
  // bytes points into UploadFile's block buffer, which is refilled only after this call returns.
  r.file = openapi::FilePart{.name = PartFileName(), .content = bytes};
  auto body = api.FileuploadApi.Pcssuperfile2(ctx, r);
  // A transport failure returns its error; a delivered body is still checked for a platform errno.
  if (!body) return Fail(body.error().error);
  return baidu::CheckErrnoText(*body);
}

Status BaiduClient::UploadFile(const Context& ctx, const std::string& local_path,
                               const std::string& remote_path, const ProgressFunc& progress) {
  struct stat st{};
  if (::stat(local_path.c_str(), &st) != 0) return Fail(PathError("stat", local_path, errno));
  if (S_ISDIR(st.st_mode)) return Fail("upload source must be a file");
  const std::int64_t size = st.st_size;
  // A file too large for the 32-bit create size is refused before the token fetch and hashing.
  if (size > kMaxUploadSize) return Fail("file too large for current sdk upload path");

  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());

  // One block buffer serves the hashing and then every part.
  std::vector<char> buf(kBlockSize);
  auto digests = ComputeBlockMD5s(local_path, buf);
  if (!digests) return Fail(digests.error());
  // The same JSON array text goes to both precreate and create, so the two requests describe
  // identical blocks.
  std::string block_list = Json(*digests).dump();

  auto pre = precreateUpload(ctx, *token, remote_path, size, block_list);
  if (!pre) return Fail(pre.error());
  const auto& [upload_id, rapid] = *pre;

  // With no parts to send, 100% is reported here and once more after create, so the callback sees
  // it twice.
  if (rapid || size == 0) {
    Report(progress, 100, size, size);
  } else {
    File file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return Fail(PathError("open", local_path, errno));
    const std::int64_t blocks = static_cast<std::int64_t>(digests->size());
    for (std::int64_t i = 0; i < blocks; ++i) {
      // With block size B and a file of 2.5B, parts 0 and 1 carry B bytes and part 2 carries the
      // remaining 0.5B.
      auto n = ReadUploadBlock(file.fd(), local_path, i * kBlockSize, buf);
      if (!n) return Fail(n.error());
      if (auto sent = uploadPart(ctx, *token, remote_path, upload_id, i,
                                 std::string_view(buf.data(), *n));
          !sent) {
        return sent;
      }
      // The cap keeps the last report at size: after part 2 of a 2.5B file, 3B is capped to 2.5B,
      // giving 100%.
      std::int64_t done = std::min(size, (i + 1) * kBlockSize);
      // size is above zero on this branch, since an empty file took the other one, so the division
      // is defined.
      Report(progress, done * 100 / size, done, size);
    }
  }

  openapi::XpanfilecreateRequest r;
  r.access_token = *token;
  r.path = remote_path;
  r.isdir = 0;
  // The cast cannot overflow because of the kMaxUploadSize check above.
  r.size = static_cast<std::int32_t>(size);
  r.uploadid = upload_id;
  r.block_list = block_list;
  r.rtype = kOverwrite;
  auto created = api.FileuploadApi.Xpanfilecreate(ctx, r);
  if (!created) return Fail(created.error().error);
  // A missing Errno counts as 0, meaning success.
  if (auto verdict = baidu::ErrnoStatus(created->Errno.value_or(0), created->Errmsg.value_or(""));
      !verdict) {
    return verdict;
  }
  Report(progress, 100, size, size);
  return {};
}

Result<FileEntry> BaiduClient::findFileByPath(const Context& ctx, const std::string& remote_path) {
  // A failed listing is not reported; the search by base name runs instead, and the entry must
  // still match the full path exactly.
  if (auto listed = ListFiles(ctx, path::Dir(remote_path))) {
    for (const auto& e : *listed) {
      if (e.Path == remote_path) return e;
    }
  }
  auto found = SearchFiles(ctx, path::Base(remote_path));
  if (!found) return Fail(found.error());
  for (const auto& e : *found) {
    if (e.Path == remote_path) return e;
  }
  return Fail(Error("file does not exist", Error::Kind::kNotFound));
}

Status BaiduClient::DownloadFile(const Context& ctx, const std::string& remote_path,
                                 const std::string& local_target, const ProgressFunc& progress) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  // The entry is needed for its FsID, which the metas request below takes.
  auto entry = findFileByPath(ctx, remote_path);
  if (!entry) return Fail(entry.error());
  if (entry->IsDir) return Fail("download source must be a file");

  openapi::XpanmultimediafilemetasRequest metas;
  metas.access_token = *token;
  // The ids go as a one-element bracketed list, such as "[12345]".
  metas.fsids = fmt::format("[{}]", entry->FsID);
  metas.dlink = "1";
  auto body = api.MultimediafileApi.Xpanmultimediafilemetas(ctx, metas);
  if (!body) return Fail(body.error().error);
  auto answer = ParseJSON(*body);
  if (!answer) return Fail(answer.error());
  std::string dlink;
  if (answer->is_object()) {
    auto list = answer->find("list");
    // Only the first list entry's dlink is used; any other response shape ends in "download link
    // not found".
    if (list != answer->end() && list->is_array() && !list->empty() && list->front().is_object()) {
      auto link = list->front().find("dlink");
      if (link != list->front().end() && link->is_string()) dlink = link->get<std::string>();
    }
  }
  if (dlink.empty()) return Fail("download link not found");
  // The link is parsed only to reject malformed ones, and the error text is redacted because the
  // link is echoed in it.
  if (auto parsed = boost::urls::parse_uri_reference(dlink); !parsed) {
    return Fail(log::RedactSecrets(fmt::format("parse \"{}\": {}", dlink, parsed.error().message())));
  }

  net::ClientRequest req;
  // The token is appended without re-encoding the rest of the signed query.
  req.url = WithAccessToken(dlink, *token);
  req.headers.Set("User-Agent", hosts_.SiteHost());

  std::string target;
  std::unique_ptr<File> out;
  std::int64_t total = -1, written = 0, last_percent = -1;
  net::ResponseHandler handler;
  // The target is resolved and opened only after an accepted status, so a failed response creates
  // or truncates no local file; O_TRUNC overwrites an existing one.
  handler.on_head = [&](const net::ClientResponse& head) -> Status {
    if (head.status > 299) return Fail("download request failed: " + head.status_text);
    total = head.content_length;
    target = resolveLocalTarget(local_target, remote_path);
    if (auto made = MkdirAll(path::Dir(target), 0755); !made) return made;
    out = std::make_unique<File>(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out->fd() < 0) return Fail(PathError("open", target, errno));
    return {};
  };
  // Relies on on_head having opened out; short writes and EINTR are retried until the whole chunk
  // is on disk.
  handler.on_body = [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(out->fd(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", target, errno));
      }
      written += n;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    // With total 1000 and written 333 the percent is 33 and is reported only when it changes; a
    // total below 1 counts as unknown and reports 0% for every chunk.
    std::int64_t percent = total < 1 ? 0 : written * 100 / total;
    if (total < 1 || percent != last_percent) {
      Report(progress, percent, written, total);
      last_percent = percent;
    }
    return {};
  };
  auto resp = httpClient->Do(ctx, req, handler);
  if (!resp) return Fail(resp.error());
  // The final report passes total for both fields, not written.
  Report(progress, 100, total, total);
  return {};
}

}  // namespace nimbrel::pan
