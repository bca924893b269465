/*
 * Computes the per-block MD5 list of a local file for an upload. ComputeBlockMD5s opens the file,
 * reads it block by block through ReadUploadBlock into the caller's buffer, runs each block
 * through one reused OpenSSL digest context and hex-encodes the result with HexDigest.
 */
#include "pan/baidu_block_md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"

namespace nimbrel::pan {
namespace {

std::string HexDigest(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, e.g. the byte 0x3c becomes "3c".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

Result<std::size_t> ReadUploadBlock(int fd, const std::string& name, std::int64_t offset,
                              std::vector<char>& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      // Interrupted reads are retried; only a zero-byte read (end of file) stops before the buffer
      // is full.
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::vector<std::string>> ComputeBlockMD5s(const std::string& local_path,
                                                  std::vector<char>& buf) {
  // Closes the descriptor on every return path below.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(local_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return Fail(PathError("open", local_path, errno));
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<std::string> digests;
  for (std::int64_t offset = 0;; offset += kUploadBlockSize) {
    auto n = ReadUploadBlock(file.fd, local_path, offset, buf);
    if (!n) return Fail(n.error());
    // An empty file reaches this point with zero bytes and no digests, so it still gets one
    // digest; any later zero-byte read ends the loop.
    if (*n == 0 && !digests.empty()) break;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
    EVP_DigestUpdate(md.get(), buf.data(), *n);
    EVP_DigestFinal_ex(md.get(), digest, &len);
    digests.push_back(HexDigest(digest, len));
    // A short read means end of file: 9 MiB gives blocks of 4, 4 and 1 MiB and three digests,
    // while exactly 8 MiB takes one more zero-byte read and yields two.
    if (*n < buf.size()) break;
  }
  return digests;
}


}  // namespace nimbrel::pan
