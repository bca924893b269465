// The seven file operations of BaiduClient.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"
#include "pan/baidu_client.h"
#include "pan/baidu_internal.h"

namespace nimbrel::pan {
namespace {

// Keeps only the error part of the REST layer's failure.
std::unexpected<Error> FailAPI(const openapi::APIError& e) { return Fail(e.error); }

// Entries of a list or search answer, in order; no "list" gives none.
Result<std::vector<FileEntry>> DecodeEntries(const std::string& body) {
  auto answer = ParseJSON(body);
  if (!answer) return Fail(answer.error());
  // The verdict is checked before the list, so an answer with a non-zero errno fails even when it
  // also holds entries.
  if (!answer->is_object()) return Fail(baidu::NotAnObject(*answer, "pan.listResponse"));
  if (auto st = baidu::CheckErrno(*answer); !st) return Fail(st.error());
  std::vector<FileEntry> entries;
  auto list = answer->find("list");
  if (list == answer->end() || list->is_null()) return entries;
  // Any wrongly typed value fails the whole decoding; no partial list is returned.
  if (!list->is_array()) return Fail(baidu::NotAnObject(*list, "[]pan.listEntry"));
  for (const auto& item : *list) {
    if (!item.is_object()) return Fail(baidu::NotAnObject(item, "pan.listEntry"));
    FileEntry e;
    std::int64_t isdir = 0;
    std::string name;
    // As in the user-information reader, all six reads run and then the first failure in list
    // order is reported; absent fields keep FileEntry's defaults.
    for (auto st : {baidu::ReadInt(item, "listEntry", "fs_id", e.FsID),
                    baidu::ReadString(item, "listEntry", "path", e.Path),
                    baidu::ReadString(item, "listEntry", "server_filename", name),
                    baidu::ReadInt(item, "listEntry", "isdir", isdir),
                    baidu::ReadInt(item, "listEntry", "size", e.Size),
                    baidu::ReadInt(item, "listEntry", "server_mtime", e.Modified)}) {
      if (!st) return Fail(st.error());
    }
    // Example: with no server_filename and path "/a/b.txt", the name is "b.txt".
    e.Name = name.empty() ? path::Base(e.Path) : name;
    // Only 1 marks a directory; 0, an absent field or any other value means a file.
    e.IsDir = isdir == 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<std::vector<FileEntry>> BaiduClient::ListFiles(const Context& ctx, const std::string& dir) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  // A single request: entries of `dir` from start 0 with a limit of 200, ordered by name; no
  // further pages are fetched.
  const openapi::XpanfilelistRequest r{.access_token = *token,
                                       .dir = dir,
                                       .folder = "0",
                                       .start = "0",
                                       .limit = 200,
                                       .order = "name",
                                       .desc = 0,
                                       .web = "web",
                                       .showempty = 0};
  auto body = api.FileinfoApi.Xpanfilelist(ctx, r);
  if (!body) return FailAPI(body.error());
  return DecodeEntries(*body);
}

Result<std::vector<FileEntry>> BaiduClient::SearchFiles(const Context& ctx, const std::string& key) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  // Searches from "/" with recursion set, asking only for page 1 with 100 results.
  const openapi::XpanfilesearchRequest r{.access_token = *token,
                                         .key = key,
                                         .web = "1",
                                         .num = "100",
                                         .page = "1",
                                         .dir = "/",
                                         .recursion = "1"};
  auto body = api.FileinfoApi.Xpanfilesearch(ctx, r);
  if (!body) return FailAPI(body.error());
  return DecodeEntries(*body);
}

Status BaiduClient::CreateFolder(const Context& ctx, const std::string& parent,
                                 const std::string& name) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  openapi::XpanfilecreateRequest r;
  r.access_token = *token;
  r.path = path::Join(parent, name);
  // A folder creation: isdir 1, size 0, no upload id and an empty block list.
  r.isdir = 1;
  r.size = 0;
  r.uploadid = "";
  r.block_list = "[]";
  r.rtype = 3;
  auto created = api.FileuploadApi.Xpanfilecreate(ctx, r);
  if (!created) return FailAPI(created.error());
  // An absent errno counts as success; an absent errmsg gives the bare "errno: N" failure.
  return baidu::ErrnoStatus(created->Errno.value_or(0), created->Errmsg.value_or(""));
}

Status BaiduClient::fileManager(const Context& ctx, const char* opera, const std::string& filelist,
                                bool overwrite) {
  auto token = tokenSource(ctx);
  if (!token) return Fail(token.error());
  openapi::FilemanagerRequest r;
  r.access_token = *token;
  r.async = 0;
  r.filelist = filelist;
  // With overwrite, the request-level ondup is set in addition to the one inside each MoveList
  // item.
  if (overwrite) r.ondup = "overwrite";
  const auto& fm = api.FilemanagerApi;
  std::string_view op = opera;
  // Any name other than rename, move or copy falls through to delete.
  auto body = op == "rename" ? fm.Filemanagerrename(ctx, r)
              : op == "move" ? fm.Filemanagermove(ctx, r)
              : op == "copy" ? fm.Filemanagercopy(ctx, r)
                             : fm.Filemanagerdelete(ctx, r);
  if (!body) return FailAPI(body.error());
  // A body that is not JSON counts as success.
  return baidu::CheckErrnoText(*body);
}

Status BaiduClient::Rename(const Context& ctx, const std::string& path,
                           const std::string& new_name) {
  // A one-item list; both strings go through Quote before being placed into the JSON text.
  return fileManager(ctx, "rename",
                     fmt::format("[ {{ \"path\": {}, \"newname\": {} }} ]", Quote(path), Quote(new_name)),
                     false);
}

namespace {
// The entry keeps the source's base name: moving "/a/b.txt" into "/c" sends newname "b.txt".
std::string MoveList(const std::string& src, const std::string& dst_dir) {
  return fmt::format(
      "[ {{ \"path\": {}, \"dest\": {}, \"newname\": {}, \"ondup\": \"overwrite\" }} ]", Quote(src),
      Quote(dst_dir), Quote(path::Base(src)));
}
}  // namespace

Status BaiduClient::Move(const Context& ctx, const std::string& src, const std::string& dst_dir) {
  return fileManager(ctx, "move", MoveList(src, dst_dir), true);
}

Status BaiduClient::Copy(const Context& ctx, const std::string& src, const std::string& dst_dir) {
  return fileManager(ctx, "copy", MoveList(src, dst_dir), true);
}

Status BaiduClient::Delete(const Context& ctx, const std::string& path) {
  // A one-element JSON array holding the path, e.g. ["/a/b.txt"].
  std::string list = WriteJSON(Json::array({path}));
  list.pop_back();  // the trailing newline
  return fileManager(ctx, "delete", list, false);
}

}  // namespace nimbrel::pan
