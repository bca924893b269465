/*
 * Checks the generated OpenAPI client against a FakeCloud whose Hosts() feed the client
 * configuration, so every call lands on the in-process cloud and is recorded. Each test sets up a
 * request struct, calls one API method, then reads back what was sent through Requests(path,
 * method) and compares the query, body and headers. InjectFault swaps the cloud's next answer for
 * a chosen status, body or content type, which lets the tests drive the client's error and
 * decoding paths. Together the tests show the query keys sorted, forms url-encoded, required
 * fields checked before sending, and answers decoded by their Content-Type.
 */
#include "openapi/api_client.h"

#include <gtest/gtest.h>

#include "support/fake_cloud.h"

namespace nimbrel::openapi {
namespace {

using testing::CloudHost;
using testing::FakeCloud;
using testing::RecordedRequest;

// Fields are built in declaration order, so cloud_ exists before api_ reads its Hosts(); moving
// cloud_ below api_ would hand the configuration an unbuilt object.
class OpenAPITest : public ::testing::Test {
 protected:
  FakeCloud cloud_;
  APIClient api_{NewConfiguration(cloud_.Hosts())};
  Context ctx_ = Context::Background();
};

TEST_F(OpenAPITest, FileListQueryIsMergedAndSortedOnTheAPIHost) {
  XpanfilelistRequest r;
  r.access_token = "tok";
  r.dir = "/";
  r.folder = "0";
  r.start = "0";
  r.limit = 200;
  r.order = "name";
  r.desc = 0;
  r.web = "web";
  r.showempty = 0;
  auto body = api_.FileinfoApi.Xpanfilelist(ctx_, r);
  ASSERT_TRUE(body) << body.error().error.message();
  // The two strings select the recorded requests by path and by the method query value.
  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "list");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].host, CloudHost::kAPI);
  // Keys come out in alphabetical order, method=list and openapi=xpansdk are added by the client,
  // and "/" is sent as %2F.
  EXPECT_EQ(sent[0].raw_query,
            "access_token=tok&desc=0&dir=%2F&folder=0&limit=200&method=list&openapi=xpansdk"
            "&order=name&showempty=0&start=0&web=web");
  EXPECT_EQ(sent[0].headers.Get("Accept"), "application/json; charset=UTF-8");
  EXPECT_EQ(sent[0].headers.Get("User-Agent"), api_.config().UserAgent);
  // A GET carries no body, so no Content-Type header is set.
  EXPECT_FALSE(sent[0].headers.Has("Content-Type"));
}

TEST_F(OpenAPITest, MissingRequiredParametersSendNothing) {
  struct Case {
    std::function<APIError()> call;
    std::string message;
  };
  // Takes the expected-like result by value and returns only its error, so each case yields an
  // APIError.
  auto err = [](auto result) { return result.error(); };
  std::vector<Case> cases = {
      {[&] { return err(api_.FileinfoApi.Xpanfilelist(ctx_, {})); }, "accessToken"},
      {[&] { return err(api_.FileinfoApi.Xpanfilesearch(ctx_, {.access_token = "t"})); }, "key"},
      {[&] { return err(api_.FilemanagerApi.Filemanagercopy(ctx_, {.access_token = "t", .async = 0})); },
       "filelist"},
      {[&] {
         return err(api_.FileuploadApi.Pcssuperfile2(
             ctx_, {.access_token = "t", .partseq = "0", .path = "/a", .uploadid = "u"}));
       },
       "type_"},
      {[&] {
         return err(api_.FileuploadApi.Xpanfilecreate(
             ctx_, {.access_token = "t", .path = "/a", .isdir = 0, .size = 1, .uploadid = ""}));
       },
       "blockList"},
      {[&] { return err(api_.MultimediafileApi.Xpanmultimediafilemetas(ctx_, {.access_token = "t"})); },
       "fsids"},
  };
  for (const auto& c : cases) {
    APIError e = c.call();
    // The field name in the message is the client's own parameter name (for example accessToken,
    // blockList, type_), not the wire key.
    EXPECT_EQ(e.error.message(), c.message + " is required and must be specified");
    // No HTTP exchange happened, so there is no generic response holding a body.
    EXPECT_FALSE(e.generic);
  }
  // Every check runs before any request is built, so the cloud recorded nothing.
  EXPECT_TRUE(cloud_.Requests().empty());
}

TEST_F(OpenAPITest, FileManagerSendsAFormAndOnlyTheStatusDecides) {
  // ondup is left empty, and it is then missing from the form body below.
  FilemanagerRequest r{.access_token = "t", .async = 0, .filelist = "[\"/a b\"]", .ondup = std::nullopt};
  // A platform failure inside a 200 answer is a success at this layer.
  cloud_.InjectFault(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "filemanager",
                     {.errno_value = 12});
  auto ok = api_.FilemanagerApi.Filemanagerdelete(ctx_, r);
  ASSERT_TRUE(ok);
  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "filemanager");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_query, "access_token=t&method=filemanager&openapi=xpansdk&opera=delete");
  // Form encoding turns the space into "+" and percent-encodes the brackets, quotes and slash.
  EXPECT_EQ(sent[0].body, "async=0&filelist=%5B%22%2Fa+b%22%5D");
  EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(sent[0].headers.Has("Accept"));

  cloud_.InjectFault(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "filemanager",
                     {.status = 404, .body = "{\"error\":1}"});
  auto failed = api_.FilemanagerApi.Filemanagermove(ctx_, r);
  ASSERT_FALSE(failed);
  // A non-2xx status fails the call with the status text; the raw response body stays reachable
  // through generic.
  EXPECT_EQ(failed.error().error.message(), "404 Not Found");
  ASSERT_TRUE(failed.error().generic);
  EXPECT_EQ(failed.error().generic->Body(), "{\"error\":1}");
}

// The same create request is answered five ways to show how the Content-Type of the reply picks
// the decoder.
TEST_F(OpenAPITest, CreateDecodesByContentType) {
  XpanfilecreateRequest r{.access_token = "t", .path = "/x", .isdir = 1, .size = 0,
                          .uploadid = "", .block_list = "[]", .rtype = 3};
  auto inject = [&](std::string type, std::string body) {
    cloud_.InjectFault(CloudHost::kAPI, "POST", "/rest/2.0/xpan/file", "create",
                       {.body = std::move(body), .content_type = std::move(type)});
  };

  // A JSON body labelled text/html is not parsed; the call fails and keeps the body.
  inject("text/html", R"({"errno":0})");
  auto html = api_.FileuploadApi.Xpanfilecreate(ctx_, r);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().error.message(), "undefined response type");
  EXPECT_EQ(html.error().generic->Body(), R"({"errno":0})");

  // An empty JSON body decodes to a success whose optional fields stay unset.
  inject("application/json", "");
  auto empty = api_.FileuploadApi.Xpanfilecreate(ctx_, r);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->FsId);
  EXPECT_FALSE(empty->Errno);

  // Type matching ignores case and parameters, and the value 245570000015240 needs more than 32
  // bits, so FsId must be wider.
  inject("Application/JSON; charset=UTF-8", R"({"fs_id":245570000015240,"errno":-8,"path":"\/x"})");
  auto json = api_.FileuploadApi.Xpanfilecreate(ctx_, r);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->FsId, 245570000015240);
  EXPECT_EQ(json->Errno, -8);
  EXPECT_EQ(json->Path, "/x");

  // An XML content type is decoded from element names.
  inject("text/xml", "<r><fs_id>7</fs_id><path>/y</path></r>");
  auto xml = api_.FileuploadApi.Xpanfilecreate(ctx_, r);
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->FsId, 7);
  EXPECT_EQ(xml->Path, "/y");

  // A JSON string where the response field is an int32 fails the whole decode.
  inject("application/json", R"({"size":"12"})");
  auto wrong = api_.FileuploadApi.Xpanfilecreate(ctx_, r);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().error.message(),
            "json: cannot unmarshal string into Go struct field Filecreateresponse.size of type int32");

  // r never changes, so the first create request stands for all five.
  auto sent = cloud_.Requests("/rest/2.0/xpan/file", "create").front();
  EXPECT_EQ(sent.body, "block_list=%5B%5D&isdir=1&path=%2Fx&rtype=3&size=0&uploadid=");
}

// Part uploads go to the upload host, not the API host, with the file sent as a multipart field.
TEST_F(OpenAPITest, PartUploadSendsTheFileAsMultipartOnTheUploadHost) {
  Pcssuperfile2Request r{.access_token = "t", .partseq = "0", .path = "/a.bin", .uploadid = "u1",
                         .type_ = "tmpfile", .file = std::nullopt};
  r.file = FilePart{.name = "/tmp/nimbrel-upload-part-1", .content = "part bytes"};
  ASSERT_TRUE(api_.FileuploadApi.Pcssuperfile2(ctx_, r));
  // Same request with empty content, sent as the second recorded upload.
  r.file = FilePart{.name = "/tmp/nimbrel-upload-part-2", .content = ""};
  ASSERT_TRUE(api_.FileuploadApi.Pcssuperfile2(ctx_, r));

  auto sent = cloud_.Requests("/rest/2.0/pcs/superfile2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, CloudHost::kUpload);
  EXPECT_EQ(sent[0].raw_query,
            "access_token=t&method=upload&openapi=xpansdk&partseq=0&path=%2Fa.bin&type=tmpfile&uploadid=u1");
  EXPECT_EQ(sent[0].headers.Get("Accept"), "text/html;charset=utf8");
  // The boundary is generated, so only the prefix is checked.
  EXPECT_TRUE(sent[0].headers.Get("Content-Type").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(sent[0].multipart.size(), 1u);
  EXPECT_EQ(sent[0].multipart[0].name, "file");
  // The multipart filename is the last path element of FilePart::name.
  EXPECT_EQ(sent[0].multipart[0].filename, "nimbrel-upload-part-1");
  EXPECT_EQ(sent[0].multipart[0].content_type, "application/octet-stream");
  EXPECT_EQ(sent[0].multipart[0].content, "part bytes");
  // Content-Length matches the bytes actually sent in the body.
  EXPECT_EQ(sent[0].headers.Get("Content-Length"), std::to_string(sent[0].body.size()));
  // An empty file sends no file field.
  EXPECT_TRUE(sent[1].multipart.empty());
}

}  // namespace
}  // namespace nimbrel::openapi
