/*
 * Sends the two upload operations. Pcssuperfile2 posts one file part as a multipart body to the
 * upload host and returns the body text. Xpanfilecreate posts a url-encoded form and decodes the
 * answer as XML or JSON, chosen by its Content-Type, into a Filecreateresponse. Decoding happens
 * only after Execute has accepted the status.
 */
#include "openapi/api_fileupload.h"

#include "openapi/api_client.h"

namespace nimbrel::openapi {

APIResult<std::string> FileuploadApiService::Pcssuperfile2(const Context& ctx,
                                                           const Pcssuperfile2Request& r) const {
  if (!r.access_token) return RequiredFail("accessToken");
  if (!r.partseq) return RequiredFail("partseq");
  if (!r.path) return RequiredFail("path");
  if (!r.uploadid) return RequiredFail("uploadid");
  if (!r.type_) return RequiredFail("type_");
  OperationCall call{.operation_id = "FileuploadApiService.Pcssuperfile2",
                     .method = "POST",
                     .path = "/rest/2.0/pcs/superfile2?method=upload&openapi=xpansdk",
                     .content_type = "multipart/form-data",
                     .accepts = {"text/html;charset=utf8"}};
  AddParam(call.query, "access_token", r.access_token);
  AddParam(call.query, "partseq", r.partseq);
  AddParam(call.query, "path", r.path);
  AddParam(call.query, "uploadid", r.uploadid);
  // The field type_ is sent under the query key "type".
  AddParam(call.query, "type", r.type_);
  // A file with an empty name or no bytes is dropped silently, leaving a body that holds only the
  // closing boundary. The content is borrowed and must stay valid until Execute returns.
  if (r.file && !r.file->name.empty() && !r.file->content.empty()) {
    call.file = MultipartFile{.field = "file", .part = *r.file};
  }
  auto resp = client_.Execute(ctx, call);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
}

APIResult<Filecreateresponse> FileuploadApiService::Xpanfilecreate(
    const Context& ctx, const XpanfilecreateRequest& r) const {
  if (!r.access_token) return RequiredFail("accessToken");
  if (!r.path) return RequiredFail("path");
  if (!r.isdir) return RequiredFail("isdir");
  if (!r.size) return RequiredFail("size");
  if (!r.uploadid) return RequiredFail("uploadid");
  if (!r.block_list) return RequiredFail("blockList");
  OperationCall call{.operation_id = "FileuploadApiService.Xpanfilecreate",
                     .method = "POST",
                     .path = "/rest/2.0/xpan/file?method=create&openapi=xpansdk",
                     .content_type = "application/x-www-form-urlencoded",
                     .accepts = {"application/json; charset=UTF-8"}};
  AddParam(call.query, "access_token", r.access_token);
  AddParam(call.form, "path", r.path);
  AddParam(call.form, "isdir", r.isdir);
  AddParam(call.form, "size", r.size);
  AddParam(call.form, "uploadid", r.uploadid);
  AddParam(call.form, "block_list", r.block_list);
  AddParam(call.form, "rtype", r.rtype);
  auto resp = client_.Execute(ctx, call);
  if (!resp) return std::unexpected(resp.error());

  // Reached only for statuses below 300; other content types fail here with the body attached.
  auto format = DetectBodyFormat(*resp);
  if (!format) return std::unexpected(format.error());
  // An empty body yields a response with every field absent.
  if (!*format) return Filecreateresponse{};
  Result<Filecreateresponse> decoded;
  if (**format == BodyFormat::kXML) {
    decoded = FilecreateresponseFromXML(resp->body);
  } else {
    auto json = ParseJSON(resp->body);
    // A JSON syntax error becomes the same kind of failure as a field mismatch.
    decoded = json ? FilecreateresponseFromJSON(*json) : Result<Filecreateresponse>(Fail(json.error()));
  }
  // Decoding failures become GenericOpenAPIErrors whose message is the decoder's and whose body is
  // the raw answer.
  if (!decoded) return GenericFail(decoded.error().message(), *resp);
  return std::move(*decoded);
}

}  // namespace nimbrel::openapi
