// Helpers shared by the parts of BaiduClient (baidu_*.cpp); not for other
// modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace nimbrel::pan::baidu {

// The typed reading of the basic-information (uinfo) answer; the fields
// typed Json are read leniently.
struct RawUserInfo {
  std::int64_t Errno = 0;
  std::string Errmsg;
  Json Uk;
  std::string AvatarURL;
  std::string BaiduName;
  std::string NetdiskName;
  Json VipType;
  Json IsVip;
  Json IsSvip;
  Json Svip;
};

// The platform's verdict inside a successful answer: "errno" (or the
// upload host's "error_code"); for a batch failure (12) the first non-zero
// "info[].errno". Non-zero fails with "<errmsg> (errno: N)" ("errmsg" or
// "error_msg"), or "errno: N" when there is no message.
Status CheckErrno(const Json& answer);

// The same verdict from a code and a message already read.
Status ErrnoStatus(std::int64_t code, const std::string& msg);

// CheckErrno of a body that is JSON; a body that is not JSON passes.
Status CheckErrnoText(std::string_view body);

// Typed reading of one field of a decoded answer, as a strict JSON decoder
// does: absent or null leaves `out` unchanged; another kind fails with
// "json: cannot unmarshal <kind> into Go struct field <record>.<key> of type <type>".
Status ReadInt(const Json& obj, const char* record, const char* key, std::int64_t& out);
Status ReadString(const Json& obj, const char* record, const char* key, std::string& out);

// "json: cannot unmarshal <kind> into Go value of type <type>", for an
// answer that is not an object.
Error NotAnObject(const Json& value, std::string_view type);

}  // namespace nimbrel::pan::baidu
