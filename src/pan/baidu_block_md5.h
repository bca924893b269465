// The block layout of uploads: 4 MiB blocks, each identified by its MD5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::pan {

inline constexpr std::int64_t kUploadBlockSize = 4 << 20;

// Reads from `offset` of the open file `fd` until `buf` is full or the file
// ends; returns the byte count. Errors name the file: "read <name>: ...".
Result<std::size_t> ReadUploadBlock(int fd, const std::string& name, std::int64_t offset,
                                    std::vector<char>& buf);

// The lower-case hex MD5 of every block of the file at `local_path`, in
// order; an empty file has the one digest of empty input. `buf` (at least
// one block long) is the only buffer used.
Result<std::vector<std::string>> ComputeBlockMD5s(const std::string& local_path,
                                                  std::vector<char>& buf);

}  // namespace nimbrel::pan
