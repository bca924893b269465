// The YAML form of `App` ("config.yaml"); used by config.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace nimbrel::config {

// Every stored key, in record order: "local_fs_roots", "transfer_workers",
// "transfer_max_retries", "oauth" (device_id, device_addr, proxy_base_url),
// "sync_tasks" (eleven keys each). Strings are always quoted, so a numeric
// device id stays a string.
std::string EncodeYAML(const App& app);

// Decodes `text` onto `app`, tolerantly: missing keys keep their values,
// unknown keys are ignored, a null sequence empties the list. An empty
// document changes nothing. Errors: YAML syntax and type mismatches (a text
// where an integer is expected, a root that is not a mapping).
Status DecodeYAML(std::string_view text, App& app);

}  // namespace nimbrel::config
