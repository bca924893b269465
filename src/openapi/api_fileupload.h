// Upload operations: one part of a file (upload host, multipart) and file
// creation from the parts (cloud API host, form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "openapi/errors.h"
#include "openapi/model_filecreateresponse.h"

namespace nimbrel::openapi {

class APIClient;

// A file attached to a multipart request. Sent only when it has a name and
// at least one byte.
struct FilePart {
  std::string name{};          // file name; only its last element is sent
  std::string_view content{};  // the bytes, borrowed for the call
};

// POST /rest/2.0/pcs/superfile2?method=upload. Required, in this order:
// access_token, partseq, path, uploadid, type. The file goes under the
// multipart field "file". Returns the answer body as text.
struct Pcssuperfile2Request {
  std::optional<std::string> access_token{};
  std::optional<std::string> partseq{};
  std::optional<std::string> path{};
  std::optional<std::string> uploadid{};
  std::optional<std::string> type_{};
  std::optional<FilePart> file{};
};

// POST /rest/2.0/xpan/file?method=create. Required: access_token (query);
// path, isdir, size, uploadid, block_list (form).
struct XpanfilecreateRequest {
  std::optional<std::string> access_token{};
  std::optional<std::string> path{};
  std::optional<std::int32_t> isdir{};
  std::optional<std::int32_t> size{};
  std::optional<std::string> uploadid{};
  std::optional<std::string> block_list{};
  std::optional<std::int32_t> rtype{};
};

class FileuploadApiService {
 public:
  explicit FileuploadApiService(const APIClient& client) : client_(client) {}

  APIResult<std::string> Pcssuperfile2(const Context& ctx, const Pcssuperfile2Request& r) const;
  // The decoded answer (XML or JSON by its Content-Type; empty body: all
  // fields absent). Other content types fail with "undefined response type".
  APIResult<Filecreateresponse> Xpanfilecreate(const Context& ctx,
                                               const XpanfilecreateRequest& r) const;

 private:
  const APIClient& client_;
};

}  // namespace nimbrel::openapi
