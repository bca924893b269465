// Remote paths as the API accepts them from the web UI.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::httpapi {

// Trims white space, makes the path absolute and cleans it lexically;
// white space alone gives "".
//   normalizeRemotePath(" photos/2024/ ") == "/photos/2024"
//   normalizeRemotePath("/a/../../b") == "/b"
//   normalizeRemotePath(".") == "/"
std::string normalizeRemotePath(std::string_view raw);

}  // namespace nimbrel::httpapi
