/*
 * Exercises the media operations against a capture server supplied by ApiFixture. A test sets a
 * Reply with srv->Answer, calls the operation through api, then checks the returned value or error
 * and the request recorded as srv->last(). A Reply stays in force for later calls until the next
 * Answer, so one can serve a whole loop of cases. Error texts are compared exactly, with the body
 * untrimmed for downloads and trimmed for the other operations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service/api/api.h"
#include "service/api/testing/fixture.h"

namespace service::api {
namespace {

using testing::ApiFixture;
using testing::Captured;
using ::testing::HasSubstr;
using testing::Reply;

TEST_F(ApiFixture, MediaFileNamesAndPaths) {
  // The cases naming p1 need a token of their own; the ones without a header fall back to project
  // "default".
  SetToken("p1", "Bearer", testing::kFar, "t1");
  srv->Answer(Reply{200, {{"Content-Type", "image/png"}}, "PNGDATA"});
  struct Case {
    Header headers;
    std::string path, target, name;
  };
  const Case cases[] = {
      {{{"x-request-project", "p1"}},
       "/images/a.png",
       "/core/fileServer/mediaLibrary/p1/images/a.png",
       "a.png"},
      {{{"x-request-project", "p1"}},
       "//images/a.png",
       "/core/fileServer/mediaLibrary/p1//images/a.png",
       "a.png"},
      {{}, "b c.txt", "/core/fileServer/mediaLibrary/default/b%20c.txt", "b c.txt"},
      {{}, "dir/", "/core/fileServer/mediaLibrary/default/dir/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A copy, since GetMediaFile writes the project into the map it is given.
    Header h = c.headers;
    auto file = api->GetMediaFile(h, c.path);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    EXPECT_EQ(srv->last().target, c.target);
    EXPECT_EQ((*file)->Name, c.name);
    // The 7 bytes of "PNGDATA", taken from Content-Length; a missing length would show as -1.
    EXPECT_EQ((*file)->Size, 7);
    EXPECT_EQ(h.count("x-request-project"), 1u);
    EXPECT_EQ(srv->last().Header("X-Request-Project"), h["x-request-project"]);
    auto [all, err] = (*file)->ReadAll();
    EXPECT_FALSE(err);
    EXPECT_EQ(all, "PNGDATA");
  }
  Header h;
  EXPECT_FALSE(api->GetMediaFile(h, "").ok());

  // The server still answers 200, so it is the missing slash that fails here, not the status.
  auto no_slash = api->GetMediaFileByURL(h, "nofile");
  ASSERT_FALSE(no_slash.ok());
  EXPECT_EQ(no_slash.error().Message(), "无法从文件路径[nofile]中解析出名件名称");
}

TEST_F(ApiFixture, MediaFileReadEndsWithEOF) {
  srv->Answer(Reply{200, {}, "hello"});
  Header h;
  auto file = api->GetMediaFileByURL(h, "/core/x/f.txt");
  ASSERT_TRUE(file.ok());
  auto [all, err] = (*file)->ReadAll();
  EXPECT_EQ(all, "hello");
  EXPECT_FALSE(err);
  auto [again, err2] = (*file)->ReadAll();
  EXPECT_EQ(again, "");
  EXPECT_TRUE(err2.Is(ErrEOF));
  EXPECT_TRUE((*file)->Close().Is(ErrEOF));
  // Shorter than the 5-byte body, so the piecewise loop below needs more than one read.
  char buf[4];
  EXPECT_TRUE((*file)->Read(buf, sizeof buf).second.Is(ErrEOF));

  // Read in pieces, then Close; afterwards every call reports the end.
  file = api->GetMediaFileByURL(h, "/core/x/f.txt");
  ASSERT_TRUE(file.ok());
  std::string got;
  for (;;) {
    auto [n, e] = (*file)->Read(buf, sizeof buf);
    // n is 0 whenever e is set, so appending before the check adds nothing.
    got.append(buf, n);
    if (e) {
      EXPECT_TRUE(e.Is(ErrEOF));
      break;
    }
  }
  EXPECT_EQ(got, "hello");
  // Reaching the end did not release the reader, so this first Close reports its real result and
  // only the second gives ErrEOF.
  EXPECT_FALSE((*file)->Close());
  EXPECT_TRUE((*file)->Close().Is(ErrEOF));
}

TEST_F(ApiFixture, MediaFileErrorStatus) {
  srv->Answer(Reply{404, {}, " no such file \n"});
  Header h;
  auto file = api->GetMediaFileByURL(h, "/core/x/f.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "请求状态:404,响应: no such file \n");

  // The message holds at most 1024 bytes of a long body.
  srv->Answer(Reply{500, {}, std::string(5000, 'e')});
  file = api->GetMediaFileByURL(h, "/core/x/f.txt");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), "请求状态:500,响应:" + std::string(1024, 'e'));

  // A project with no stored token: the lookup fails before Open, so the server sees no request.
  Header nobody{{"x-request-project", "nobody"}};
  srv->Clear();
  EXPECT_EQ(api->GetMediaFileByURL(nobody, "/a/b").error().Message(),
            "no token for project \"nobody\" in the Redis hash authToken: redis: nil");
  EXPECT_TRUE(srv->requests().empty());
}

// Resident memory high-water mark of this process, in bytes.
long PeakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The figure is in kB after a 6-character label: "VmHWM:  5120 kB" gives 5120 * 1024 =
    // 5242880. stol skips the blanks in front and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(ApiFixture, LargeDownloadIsStreamed) {
  constexpr uint64_t kSize = 200ull << 20;
  Reply r{200, {{"Content-Type", "application/octet-stream"}}, ""};
  // 200 MiB is 209715200 bytes. The reply states only a length, so no string of that size is built
  // here to disturb the measurement.
  r.generated_bytes = kSize;
  srv->Answer(r);
  Header h;
  long before = PeakRSS();
  auto file = api->GetMediaFileByURL(h, "/core/big/blob.bin");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ((*file)->Size, static_cast<int64_t>(kSize));
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    auto [n, err] = (*file)->Read(buf.data(), buf.size());
    total += n;
    if (err) {
      EXPECT_TRUE(err.Is(ErrEOF)) << err.Message();
      break;
    }
  }
  EXPECT_EQ(total, kSize);
  EXPECT_FALSE((*file)->Close());
  // The high-water mark never falls, so a buffer freed before this point would still count. A
  // client that held the whole body would exceed the 32 MiB limit.
  EXPECT_LT(PeakRSS() - before, 32l << 20);
}

TEST_F(ApiFixture, DirectoryListing) {
  srv->Answer(
      Reply{200,
            {{"Content-Type", "application/json"}},
            R"([{"name":"a.png","isDir":false,"path":"/p/a.png","size":12,)"
            R"("modTime":"2024-01-02T03:04:05Z","category":"image"},{"name":"d","isDir":true}])"});
  Header h;
  auto list = api->GetAllMediaFilesInDirectory(h, "  \t ");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(srv->last().target, "/core/mediaLibrary");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Size, 12);
  EXPECT_EQ((*list)[0].ModTime, "2024-01-02T03:04:05Z");
  // The listing's "path" key does not fill FilePath.
  EXPECT_EQ((*list)[0].FilePath, "");
  EXPECT_TRUE((*list)[1].IsDir);

  list = api->GetAllMediaFilesInDirectory(h, " a/b c ");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(srv->last().target, "/core/mediaLibrary?catalog=a%2Fb+c");

  srv->Answer(Reply{403, {}, " denied "});
  list = api->GetAllMediaFilesInDirectory(h, "");
  ASSERT_FALSE(list.ok());
  // The listing reports the trimmed body alone, without the status prefix that upload and delete
  // use.
  EXPECT_EQ(list.error().Message(), "denied");
}

TEST_F(ApiFixture, UploadIsMultipartWithSniffedType) {
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, R"({"url":"/m/a.png"})"});
  // 8 signature bytes and 2000 others, 2008 in all: the first 512 are read for type detection and
  // the remaining 1496 come from the stream, so the body check below shows that the two parts join
  // in order.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(2000, 'x');
  std::istringstream in(png);
  Header h;
  auto url = api->UploadMediaFile(h, "my \"a\\b\".png", "imgs", "", in);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "/m/a.png");
  Captured c = srv->last();
  EXPECT_EQ(c.method, "POST");
  // Parameters come out sorted by name, and an empty action is still sent.
  EXPECT_EQ(c.target, "/core/mediaLibrary/upload?action=&catalog=imgs");
  EXPECT_THAT(c.Header("Content-Type"), ::testing::StartsWith("multipart/form-data; boundary="));
  EXPECT_EQ(c.Header("Accept"), "application/json");
  EXPECT_EQ(c.Header("Authorization"), "Bearer tok");
  EXPECT_THAT(c.body, HasSubstr("Content-Disposition: form-data; name=\"file\"; "
                                "filename=\"my \\\"a\\\\b\\\".png\"\r\n"));
  EXPECT_THAT(c.body, HasSubstr("Content-Type: image/png\r\n"));
  EXPECT_THAT(c.body, HasSubstr("\r\n\r\n" + png + "\r\n--"));

  // A blank name leaves the filename attribute out; text is sniffed as text.
  std::istringstream text("just words");
  ASSERT_TRUE(api->UploadMediaFile(h, " ", "", "", text).ok());
  c = srv->last();
  EXPECT_THAT(c.body, HasSubstr("Content-Disposition: form-data; name=\"file\"\r\n"));
  EXPECT_THAT(c.body, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(c.body, HasSubstr("\r\n\r\njust words\r\n--"));

  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, "{}"});
  std::istringstream empty("");
  // An empty stream is accepted for upload; the error comes from the reply, which has no url.
  url = api->UploadMediaFile(h, "f", "", "", empty);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message(), "响应结果中未找到 url 信息, map[]");

  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, R"({"b":"2","a":"1"})"});
  std::istringstream empty2("");
  url = api->UploadMediaFile(h, "f", "", "", empty2);
  EXPECT_EQ(url.error().Message(), "响应结果中未找到 url 信息, map[a:1 b:2]");

  srv->Answer(Reply{413, {}, " too big \n"});
  std::istringstream empty3("");
  url = api->UploadMediaFile(h, "f", "", "", empty3);
  EXPECT_EQ(url.error().Message(), "请求状态:413,响应:too big");
}

TEST_F(ApiFixture, DeleteSucceedsOn200Only) {
  Header h;
  srv->Answer(Reply{200, {{"Content-Type", "application/json"}}, R"({"ok":"yes"})"});
  EXPECT_FALSE(api->DeleteMediaFile(h, "/a.png", false));
  EXPECT_EQ(srv->last().target, "/core/mediaLibrary?completeDelete=false&path=%2Fa.png");
  EXPECT_EQ(srv->last().method, "DELETE");

  // 204 is refused although it is a success status in HTTP; the delete accepts 200 alone.
  srv->Answer(Reply{204, {}, ""});
  auto err = api->DeleteMediaFile(h, "/a.png", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "请求状态:204,响应:");
}

}  // namespace
}  // namespace service::api
