/*
 * Sends the file list and search operations. Each method first checks its required fields, then
 * fills an OperationCall with the fixed path and the parameters that are present, runs it through
 * the shared APIClient and returns the answer body unparsed.
 */
#include "openapi/api_fileinfo.h"

#include "openapi/api_client.h"

namespace nimbrel::openapi {
namespace {
// This is not the bare "application/json", so SelectHeaderAccept sends it as it stands.
constexpr const char kAcceptJSON[] = "application/json; charset=UTF-8";
}  // namespace

APIResult<std::string> FileinfoApiService::Xpanfilelist(const Context& ctx,
                                                        const XpanfilelistRequest& r) const {
  // Checked before anything is built or sent; the message uses the name "accessToken", not the
  // query key.
  if (!r.access_token) return RequiredFail("accessToken");
  OperationCall call{.operation_id = "FileinfoApiService.Xpanfilelist",
                     .method = "GET",
                     .path = "/rest/2.0/xpan/file?method=list&openapi=xpansdk",
                     .accepts = {kAcceptJSON}};
  // Absent optionals are left out of the query entirely, and integers such as limit are sent in
  // decimal.
  AddParam(call.query, "access_token", r.access_token);
  AddParam(call.query, "dir", r.dir);
  AddParam(call.query, "folder", r.folder);
  AddParam(call.query, "start", r.start);
  AddParam(call.query, "limit", r.limit);
  AddParam(call.query, "order", r.order);
  AddParam(call.query, "desc", r.desc);
  AddParam(call.query, "web", r.web);
  AddParam(call.query, "showempty", r.showempty);
  auto resp = client_.Execute(ctx, call);
  // Transport and status errors pass through unchanged.
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

APIResult<std::string> FileinfoApiService::Xpanfilesearch(const Context& ctx,
                                                          const XpanfilesearchRequest& r) const {
  if (!r.access_token) return RequiredFail("accessToken");
  // The checks run in order, so a request missing both token and key reports only accessToken.
  if (!r.key) return RequiredFail("key");
  OperationCall call{.operation_id = "FileinfoApiService.Xpanfilesearch",
                     .method = "GET",
                     .path = "/rest/2.0/xpan/file?method=search&openapi=xpansdk",
                     .accepts = {kAcceptJSON}};
  AddParam(call.query, "access_token", r.access_token);
  AddParam(call.query, "key", r.key);
  AddParam(call.query, "web", r.web);
  AddParam(call.query, "num", r.num);
  AddParam(call.query, "page", r.page);
  AddParam(call.query, "dir", r.dir);
  AddParam(call.query, "recursion", r.recursion);
  auto resp = client_.Execute(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

}  // namespace nimbrel::openapi
