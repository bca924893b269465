// Helper of bench/transfer.sh: runs one side of a transfer comparison.
//
//   transfer_tool serve <file>             fake cloud on loopback; prints the
//                                          hosts and the content URL of <file>,
//                                          then serves until killed
//   transfer_tool hash <file>              block MD5 list of <file>
//   transfer_tool upload <api> <upload> <file>
//   transfer_tool download <api> <upload> <target>
//
// The transfer modes print "seconds=<s> hwm_growth_kib=<k>": wall time of the
// operation and how much VmHWM grew during it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "pan/baidu_block_md5.h"
#include "pan/baidu_client.h"
#include "support/fake_cloud.h"

using namespace nimbrel;

namespace {

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

int Measure(const std::function<Status()>& op) {
  long before = StatusKiB("VmHWM:");
  auto start = std::chrono::steady_clock::now();
  Status st = op();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::cerr << "failed: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "seconds=" << secs << " hwm_growth_kib=" << (StatusKiB("VmHWM:") - before) << "\n";
  return 0;
}

std::shared_ptr<pan::BaiduClient> Client(const std::string& api, const std::string& upload) {
  global::CloudHosts hosts;
  hosts.api_url = api;
  hosts.upload_url = upload;
  hosts.site_url = api;
  return pan::NewBaiduClient([](const Context&) -> Result<std::string> { return std::string("121.bench"); },
                             nullptr, hosts);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") {
    // Every round uploads the same file: no rapid uploads.
    testing::FakeCloud cloud(
        testing::FakeCloudOptions{.keep_bodies = false, .keep_uploads = false, .rapid_upload = false});
    std::int64_t id = cloud.AddFileFromDisk("/bench/source.bin", args[1], {});
    std::cout << "api=" << cloud.URL(testing::CloudHost::kAPI) << "\n"
              << "upload=" << cloud.URL(testing::CloudHost::kUpload) << "\n"
              << "content=" << cloud.URL(testing::CloudHost::kUpload) << "/cdn/" << id << "\n"
              << std::flush;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (args.size() == 2 && args[0] == "hash") {
    std::vector<char> buf(pan::kUploadBlockSize);
    return Measure([&]() -> Status {
      auto digests = pan::ComputeBlockMD5s(args[1], buf);
      if (!digests) return Fail(digests.error());
      return {};
    });
  }
  if (args.size() == 4 && args[0] == "upload") {
    auto client = Client(args[1], args[2]);
    return Measure([&] { return client->UploadFile(Context::Background(), args[3], "/bench/up.bin", nullptr); });
  }
  if (args.size() == 4 && args[0] == "download") {
    auto client = Client(args[1], args[2]);
    return Measure(
        [&] { return client->DownloadFile(Context::Background(), "/bench/source.bin", args[3], nullptr); });
  }
  std::cerr << "usage: transfer_tool serve|hash|upload|download ...\n";
  return 2;
}
