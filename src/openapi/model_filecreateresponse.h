// Filecreateresponse: the decoded answer of file creation. Every field is
// present only when the answer holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace nimbrel::openapi {

struct Filecreateresponse {
  std::optional<std::int32_t> Category;    // "category"
  std::optional<std::int32_t> Ctime;       // "ctime"
  std::optional<std::int32_t> FromType;    // "from_type"
  std::optional<std::int32_t> Isdir;       // "isdir"
  std::optional<std::int32_t> Mtime;       // "mtime"
  std::optional<std::int32_t> Size;        // "size"
  std::optional<std::int32_t> Errno;       // "errno"
  std::optional<std::int64_t> FsId;        // "fs_id"
  std::optional<std::string> Md5;          // "md5"
  std::optional<std::string> Path;         // "path"
  std::optional<std::string> ServerFilename;  // "server_filename"
  std::optional<std::string> Name;         // "name"
  std::optional<std::string> Errmsg;       // "errmsg" (failures)
};

// Reads the fields from a decoded JSON answer. null leaves a field absent;
// a value of the wrong kind fails as a JSON decoder would:
// "json: cannot unmarshal string into Go struct field Filecreateresponse.size of type int32".
Result<Filecreateresponse> FilecreateresponseFromJSON(const Json& answer);

// Reads the fields from an XML answer: child elements of the root named
// like the JSON keys. Fails with the XML parser's message.
Result<Filecreateresponse> FilecreateresponseFromXML(const std::string& body);

}  // namespace nimbrel::openapi
