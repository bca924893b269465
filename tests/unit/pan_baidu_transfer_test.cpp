/*
 * Drives BaiduClient uploads and downloads against a FakeCloud and checks both the files that end
 * up on either side and the exact requests the client sent. Each test gets a fresh fixture: a
 * client whose token callback always yields "121.tok", pointed at the cloud's hosts, plus a
 * progress recorder that appends every TransferProgress to reports_. Uploads are expected to run
 * precreate, then one superfile2 part per block, then create. Downloads ask filemetas for a link
 * and fetch it. Failure tests inject a fault on one endpoint and compare the resulting error
 * message exactly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "pan/baidu_client.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"

namespace nimbrel::pan {
namespace {

using testing::CloudHost;
using testing::FakeCloud;

// Block size of the chunked upload: 4 << 20 = 4194304 bytes (4 MiB), so a 2 * kBlock file splits
// into exactly two parts.
constexpr std::size_t kBlock = 4 << 20;

class BaiduTransferTest : public ::testing::Test {
 protected:
  // Declared before client_ so that cloud_.Hosts() is already valid when client_ is initialised,
  // because members are built in declaration order.
  FakeCloud cloud_;
  testing::TempDir dir_;
  // The first callback supplies the access token that the recorded requests below must carry; the
  // second returns a fixed string.
  std::shared_ptr<BaiduClient> client_ = NewBaiduClient(
      [](const Context&) -> Result<std::string> { return std::string("121.tok"); },
      [] { return std::string("dev-1"); }, cloud_.Hosts());
  Context ctx_ = Context::Background();
  std::vector<TransferProgress> reports_;
  // Captures this and so relies on reports_ being declared, and thus built, first; tests pass it
  // where progress is checked and nullptr where it is not.
  ProgressFunc record_ = [this](const TransferProgress& p) { reports_.push_back(p); };
};

// Deterministic test data where byte i is (i * 131) % 251; for example, i = 2 gives 262 % 251 =
// 11. Since 4194304 is not a multiple of 251, the two blocks of a 2 * kBlock file differ, so a
// swapped or repeated part would fail the content check.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) % 251);
  return s;
}

TEST_F(BaiduTransferTest, UploadsBlocksAsPartsAndAssemblesTheFile) {
  std::string data = Pattern(2 * kBlock);
  dir_.WriteFile("big.bin", data);
  ASSERT_TRUE(client_->UploadFile(ctx_, dir_.Sub("big.bin"), "/up/big.bin", record_));
  EXPECT_EQ(cloud_.ReadFile("/up/big.bin"), data);

  // Exactly one precreate is expected. Its query carries the token last, and its form body lists
  // every key in sorted order, with the per-block hashes from FakeCloud::BlockMD5s in block_list.
  auto pre = cloud_.Requests("/rest/2.0/xpan/file", "precreate");
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].raw_query, "method=precreate&openapi=xpansdk&access_token=121.tok");
  auto blocks = FakeCloud::BlockMD5s(data);
  std::string block_list = "[\"" + blocks[0] + "\",\"" + blocks[1] + "\"]";
  EXPECT_EQ(pre[0].Form("block_list"), block_list);
  EXPECT_EQ(pre[0].body, query::Encode({{"autoinit", "1"}, {"block_list", block_list}, {"isdir", "0"},
                                        {"path", "/up/big.bin"}, {"rtype", "3"},
                                        {"size", std::to_string(data.size())}}));
  // One superfile2 request per block, numbered from partseq 0; the second part's single multipart
  // entry must hold exactly the bytes from offset kBlock onward.
  auto parts = cloud_.Requests("/rest/2.0/pcs/superfile2");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Query("partseq"), "0");
  EXPECT_EQ(parts[1].Query("partseq"), "1");
  EXPECT_EQ(parts[1].Query("type"), "tmpfile");
  EXPECT_FALSE(parts[1].Query("uploadid").empty());
  EXPECT_EQ(parts[1].multipart.at(0).content, data.substr(kBlock));
  auto create = cloud_.Requests("/rest/2.0/xpan/file", "create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].Form("block_list"), block_list);
  // create must reuse the uploadid that precreate handed out and the parts carried, and must
  // repeat the same block_list.
  EXPECT_EQ(create[0].Form("uploadid"), parts[0].Query("uploadid"));
  EXPECT_EQ(create[0].Form("rtype"), "3");

  std::int64_t size = static_cast<std::int64_t>(data.size());
  // For size = 8388608 there is one report per part (50% at 4194304 bytes, then 100%), followed by
  // one more 100% report, three in all.
  std::vector<TransferProgress> want = {{50, size / 2, size}, {100, size, size}, {100, size, size}};
  EXPECT_EQ(reports_, want);
}

TEST_F(BaiduTransferTest, EmptyFileAndRapidUploadSendNoParts) {
  dir_.WriteFile("empty", "");
  ASSERT_TRUE(client_->UploadFile(ctx_, dir_.Sub("empty"), "/e", record_));
  EXPECT_EQ(cloud_.Requests("/rest/2.0/xpan/file", "precreate")[0].Form("block_list"),
            "[\"d41d8cd98f00b204e9800998ecf8427e\"]");
  // With no part to send, progress still shows two 100% reports, each with zero bytes done and a
  // zero total.
  EXPECT_EQ(reports_, (std::vector<TransferProgress>{{100, 0, 0}, {100, 0, 0}}));

  // The same content again: the platform already holds it.
  cloud_.AddFile("/held.txt", "held content");
  dir_.WriteFile("copy.txt", "held content");
  // Clearing both logs makes the counts below refer only to the second upload.
  cloud_.ClearRequests();
  reports_.clear();
  // The cloud already holds identical content under another path, so the upload is expected to
  // skip every superfile2 part and go straight to a single create; the file must still appear with
  // its content, and two progress reports are expected.
  ASSERT_TRUE(client_->UploadFile(ctx_, dir_.Sub("copy.txt"), "/copy.txt", record_));
  EXPECT_TRUE(cloud_.Requests("/rest/2.0/pcs/superfile2").empty());
  EXPECT_EQ(cloud_.Requests("/rest/2.0/xpan/file", "create").size(), 1u);
  EXPECT_EQ(cloud_.ReadFile("/copy.txt"), "held content");
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(BaiduTransferTest, UploadFailures) {
  dir_.WriteFile("a.txt", "abc");
  struct Case {
    std::string path;
    std::string http_method, api_method;
    testing::Fault fault;
    std::string message;
  };
  std::vector<Case> cases = {
      {"/rest/2.0/xpan/file", "POST", "precreate", {.status = 500, .body = " boom \n"},
       "precreate request failed: boom"},
      {"/rest/2.0/xpan/file", "POST", "precreate", {.body = "[]"},
       "decode precreate response failed: json: cannot unmarshal array into Go value of type pan.precreateResponse"},
      {"/rest/2.0/xpan/file", "POST", "precreate", {.errno_value = -7}, "precreate errno=-7"},
      {"/rest/2.0/xpan/file", "POST", "precreate", {.errno_value = -10, .errmsg = "space full"}, "space full"},
      {"/rest/2.0/xpan/file", "POST", "precreate", {.body = R"({"errno":0,"return_type":1})"},
       "precreate response missing uploadid"},
      {"/rest/2.0/pcs/superfile2", "POST", "upload",
       {.body = R"({"error_code":31024,"error_msg":"no upload permission"})"},
       "no upload permission (errno: 31024)"},
      {"/rest/2.0/pcs/superfile2", "POST", "upload", {.status = 403, .body = "x"}, "403 Forbidden"},
      {"/rest/2.0/xpan/file", "POST", "create", {.errno_value = 31190}, "errno: 31190"},
  };
  // Each case injects one fault, runs a fresh upload of the three-byte file without a progress
  // callback, and expects the exact error text. For instance, the 500 body " boom \n" is expected
  // trimmed to "boom", an errmsg wins over the bare errno, and a superfile2 error_code/error_msg
  // pair reads "msg (errno: code)".
  for (auto& c : cases) {
    // Paths under /rest/2.0/pcs are served by the upload host and all others by the API host, so
    // the fault has to be placed on the matching host.
    CloudHost host = c.path.starts_with("/rest/2.0/pcs") ? CloudHost::kUpload : CloudHost::kAPI;
    cloud_.InjectFault(host, c.http_method, c.path, c.api_method, c.fault);
    auto st = client_->UploadFile(ctx_, dir_.Sub("a.txt"), "/a.txt", nullptr);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }

  // A local directory and a missing local path are both refused; the missing one is checked by its
  // kNotFound kind rather than by a fixed text.
  auto folder = client_->UploadFile(ctx_, dir_.path(), "/d", nullptr);
  EXPECT_EQ(folder.error().message(), "upload source must be a file");
  auto missing = client_->UploadFile(ctx_, dir_.Sub("none"), "/d", nullptr);
  EXPECT_TRUE(missing.error().is(Error::Kind::kNotFound));
}

TEST_F(BaiduTransferTest, TooLargeFileFailsBeforeTheTokenIsAsked) {
  std::string big = dir_.Sub("sparse");
  // The comma expression first creates the empty file and then passes its path. Truncating to
  // 2147483648 bytes (2^31) gives a sparse file of that size without writing any data.
  ASSERT_EQ(::truncate((dir_.WriteFile("sparse", ""), big.c_str()), 2147483648LL), 0);
  bool asked = false;
  // A separate client whose token callback records that it was called, proving the size check runs
  // before any token is requested; its second callback is nullptr.
  auto client = NewBaiduClient(
      [&](const Context&) -> Result<std::string> {
        asked = true;
        return std::string("t");
      },
      nullptr, cloud_.Hosts());
  auto st = client->UploadFile(ctx_, big, "/big", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "file too large for current sdk upload path");
  EXPECT_FALSE(asked);
}

TEST_F(BaiduTransferTest, CancellingMidUploadStopsBeforeTheNextPart) {
  dir_.WriteFile("three.bin", Pattern(3 * kBlock));
  Context ctx = Context::WithCancel(Context::Background());
  // The callback cancels on the first progress report, which follows the first of three parts. The
  // test therefore expects exactly one superfile2 request, no create, no remote file and a
  // kCanceled error.
  auto st = client_->UploadFile(ctx, dir_.Sub("three.bin"), "/three.bin",
                                [&](const TransferProgress&) { ctx.Cancel(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Error::Kind::kCanceled)) << st.error().message();
  EXPECT_EQ(cloud_.Requests("/rest/2.0/pcs/superfile2").size(), 1u);
  EXPECT_TRUE(cloud_.Requests("/rest/2.0/xpan/file", "create").empty());
  EXPECT_FALSE(cloud_.Find("/three.bin"));
}

TEST_F(BaiduTransferTest, DownloadsThroughTheLinkWithTheTokenAppended) {
  std::string data = Pattern(300000);
  cloud_.AddFile("/docs/a.pdf", data);
  // A target ending in "/" names a folder, so the file is saved there under its remote name a.pdf.
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/docs/a.pdf", dir_.path() + "/", record_));
  EXPECT_EQ(dir_.ReadFile("a.pdf"), data);

  std::vector<testing::RecordedRequest> fetches;
  // Only requests for /file/ paths are the content fetch; the other recorded requests are API
  // calls.
  for (const auto& r : cloud_.Requests()) {
    if (r.path.starts_with("/file/")) fetches.push_back(r);
  }
  ASSERT_EQ(fetches.size(), 1u);
  // The signed query stays as issued; the token is appended at its end.
  EXPECT_TRUE(fetches[0].raw_query.ends_with("&file_type=0&access_token=121.tok")) << fetches[0].raw_query;
  // The fetch is expected to send the cloud's site host string as its User-Agent.
  EXPECT_EQ(fetches[0].headers.Get("User-Agent"), cloud_.Hosts().SiteHost());
  auto metas = cloud_.Requests("/rest/2.0/xpan/multimedia", "filemetas");
  ASSERT_EQ(metas.size(), 1u);
  // The link lookup addresses the file by its fs_id as a one-element JSON array and asks for
  // dlink=1.
  EXPECT_EQ(metas[0].Query("fsids"), "[" + std::to_string(cloud_.Find("/docs/a.pdf")->fs_id) + "]");
  EXPECT_EQ(metas[0].Query("dlink"), "1");

  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), (TransferProgress{100, 300000, 300000}));
  // Percent must never decrease from one report to the next, and the last report must show all
  // 300000 bytes.
  for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_GE(reports_[i].Percent, reports_[i - 1].Percent);
}

TEST_F(BaiduTransferTest, DownloadTargets) {
  cloud_.AddFile("/docs/a.pdf", "pdf");
  ::mkdir(dir_.Sub("disk").c_str(), 0755);
  // An existing folder as target receives the file under its remote name. A path whose parent
  // folders do not exist yet is created, parents included, and its last element becomes the file
  // name.
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/docs/a.pdf", dir_.Sub("disk"), nullptr));
  EXPECT_EQ(dir_.ReadFile("disk/a.pdf"), "pdf");
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/docs/a.pdf", dir_.Sub("new/dir/b.pdf"), nullptr));
  EXPECT_EQ(dir_.ReadFile("new/dir/b.pdf"), "pdf");
}

TEST_F(BaiduTransferTest, LinkWithATokenIsUsedUnchanged) {
  cloud_.AddFile("/a.bin", "abc");
  std::string link = cloud_.URL(CloudHost::kUpload) + "/plain/a.bin?x=%2f&access_token=own";
  // The injected filemetas answer points at a link that already has its own access_token, on a
  // path this test serves itself.
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/multimedia", "filemetas",
                     {.body = WriteJSON(Json{{"errno", 0}, {"list", {{{"dlink", link}}}}})});
  std::string seen;
  cloud_.Handle(CloudHost::kUpload, "GET", "/plain/a.bin", "",
                [&](const testing::RecordedRequest& r, net::ResponseWriter& w) {
                  seen = r.raw_query;
                  FakeCloud::ReplyText(w, 200, "application/octet-stream", "abc");
                });
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/a.bin", dir_.Sub("a.bin"), nullptr));
  // The query reaches the site byte for byte: the lowercase %2f is not re-escaped and no second
  // token is appended.
  EXPECT_EQ(seen, "x=%2f&access_token=own");
}

TEST_F(BaiduTransferTest, DownloadFailures) {
  cloud_.AddFolder("/dir");
  cloud_.AddFile("/f.txt", "abc");
  // A remote folder and a missing remote path fail with distinct texts; the missing one also
  // carries the kNotFound kind.
  EXPECT_EQ(client_->DownloadFile(ctx_, "/dir", dir_.Sub("x"), nullptr).error().message(),
            "download source must be a file");
  auto missing = client_->DownloadFile(ctx_, "/nope.txt", dir_.Sub("x"), nullptr);
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_TRUE(missing.error().is(Error::Kind::kNotFound));

  // An empty filemetas list leaves no link to fetch.
  cloud_.InjectFault(CloudHost::kAPI, "GET", "/rest/2.0/xpan/multimedia", "filemetas",
                     {.body = R"({"errno":0,"list":[]})"});
  EXPECT_EQ(client_->DownloadFile(ctx_, "/f.txt", dir_.Sub("x"), nullptr).error().message(),
            "download link not found");

  // Refusing every /file/ fetch with 403 must surface as a download request failure that includes
  // the status text.
  cloud_.InjectFault(CloudHost::kUpload, "GET", "/file/", "", {.status = 403, .body = "{}"});
  EXPECT_EQ(client_->DownloadFile(ctx_, "/f.txt", dir_.Sub("x"), nullptr).error().message(),
            "download request failed: 403 Forbidden");
  EXPECT_EQ(dir_.ReadFile("x"), "");  // nothing written for a refused download
}

TEST_F(BaiduTransferTest, DownloadWithoutALengthReportsEveryChunk) {
  cloud_.AddFile("/n.bin", "x");
  // Serves the link's content as two flushed 1000-byte pieces with no Content-Length, so the
  // client cannot know the total.
  cloud_.Handle(CloudHost::kUpload, "GET", "/cdn/", "", [](const testing::RecordedRequest&, net::ResponseWriter& w) {
    w.WriteHeader(200);
    (void)w.Write(std::string(1000, 'a'));
    (void)w.Flush();  // chunked: no length announced
    (void)w.Write(std::string(1000, 'b'));
  });
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/n.bin", dir_.Sub("n.bin"), record_));
  EXPECT_EQ(dir_.ReadFile("n.bin").size(), 2000u);
  ASSERT_GE(reports_.size(), 2u);
  // Without a known total, every report except the last has Total -1 and Percent 0; the closing
  // report is 100 with -1 for both bytes and total.
  for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
    EXPECT_EQ(reports_[i].Percent, 0);
    EXPECT_EQ(reports_[i].Total, -1);
  }
  EXPECT_EQ(reports_.back(), (TransferProgress{100, -1, -1}));
}

TEST_F(BaiduTransferTest, CancellingMidDownloadReturnsTheContextError) {
  // 2 << 20 = 2097152 bytes, so the callback can cancel while data is still arriving; the error
  // text is expected to be the context's own.
  cloud_.AddFile("/big.bin", Pattern(2 << 20));
  Context ctx = Context::WithCancel(Context::Background());
  auto st = client_->DownloadFile(ctx, "/big.bin", dir_.Sub("big.bin"),
                                  [&](const TransferProgress&) { ctx.Cancel(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

TEST_F(BaiduTransferTest, FileOutsideTheFirst200IsFoundBySearch) {
  // The 210 files a1000 through a1209 are added before zz.txt, putting it outside the first 200
  // entries; the client is expected to find it with exactly one search request.
  for (int i = 0; i < 210; ++i) cloud_.AddFile("/many/a" + std::to_string(1000 + i), "");
  cloud_.AddFile("/many/zz.txt", "found");
  ASSERT_TRUE(client_->DownloadFile(ctx_, "/many/zz.txt", dir_.Sub("zz.txt"), nullptr));
  EXPECT_EQ(dir_.ReadFile("zz.txt"), "found");
  EXPECT_EQ(cloud_.Requests("/rest/2.0/xpan/file", "search").size(), 1u);
}

}  // namespace
}  // namespace nimbrel::pan
