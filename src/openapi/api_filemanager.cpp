/*
 * Sends the four file-manager operations through one shared routine. Each public method only picks
 * the opera value. Run checks the three required fields, puts the token in the query and the rest
 * in a url-encoded form body, and returns the answer body unexamined.
 */
#include "openapi/api_filemanager.h"

#include <string>

#include "openapi/api_client.h"

namespace nimbrel::openapi {

// The operation id is built from opera, e.g. "copy" gives "FilemanagerApiService.Filemanagercopy".
// It must match a key in Configuration::OperationServers, or the call goes to the first default
// server.
APIResult<std::string> FilemanagerApiService::Run(const Context& ctx, const char* opera,
                                           const FilemanagerRequest& r) const {
  if (!r.access_token) return RequiredFail("accessToken");
  if (!r.async) return RequiredFail("async");
  if (!r.filelist) return RequiredFail("filelist");
  OperationCall call{
      .operation_id = "FilemanagerApiService.Filemanager" + std::string(opera),
      .method = "POST",
      .path = "/rest/2.0/xpan/file?method=filemanager&opera=" + std::string(opera) +
              "&openapi=xpansdk",
      .content_type = "application/x-www-form-urlencoded"};
  // Only the token travels in the query; async, filelist and ondup go into the form body.
  AddParam(call.query, "access_token", r.access_token);
  // async is written into the form in decimal, e.g. 1 becomes "1".
  AddParam(call.form, "async", r.async);
  AddParam(call.form, "filelist", r.filelist);
  AddParam(call.form, "ondup", r.ondup);
  // No Accept values are announced, so no Accept header is sent.
  auto resp = client_.Execute(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

APIResult<std::string> FilemanagerApiService::Filemanagercopy(const Context& ctx,
                                                       const FilemanagerRequest& r) const {
  return Run(ctx, "copy", r);
}
APIResult<std::string> FilemanagerApiService::Filemanagerdelete(const Context& ctx,
                                                         const FilemanagerRequest& r) const {
  return Run(ctx, "delete", r);
}
APIResult<std::string> FilemanagerApiService::Filemanagermove(const Context& ctx,
                                                       const FilemanagerRequest& r) const {
  return Run(ctx, "move", r);
}
APIResult<std::string> FilemanagerApiService::Filemanagerrename(const Context& ctx,
                                                         const FilemanagerRequest& r) const {
  return Run(ctx, "rename", r);
}

}  // namespace nimbrel::openapi
