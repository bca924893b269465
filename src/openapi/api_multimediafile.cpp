/*
 * Sends the file-metadata operation: it checks the token and fsids, adds the present query
 * parameters, and returns the answer body as text.
 */
#include "openapi/api_multimediafile.h"

#include "openapi/api_client.h"

namespace nimbrel::openapi {

APIResult<std::string> MultimediafileApiService::Xpanmultimediafilemetas(
    const Context& ctx, const XpanmultimediafilemetasRequest& r) const {
  if (!r.access_token) return RequiredFail("accessToken");
  if (!r.fsids) return RequiredFail("fsids");
  // The Accept value "application/json; UTF-8" is not the bare JSON type, so it is sent unchanged.
  OperationCall call{.operation_id = "MultimediafileApiService.Xpanmultimediafilemetas",
                     .method = "GET",
                     .path = "/rest/2.0/xpan/multimedia?method=filemetas&openapi=xpansdk",
                     .accepts = {"application/json; UTF-8"}};
  AddParam(call.query, "access_token", r.access_token);
  AddParam(call.query, "fsids", r.fsids);
  AddParam(call.query, "thumb", r.thumb);
  AddParam(call.query, "extra", r.extra);
  AddParam(call.query, "dlink", r.dlink);
  AddParam(call.query, "path", r.path);
  AddParam(call.query, "needmedia", r.needmedia);
  auto resp = client_.Execute(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

}  // namespace nimbrel::openapi
