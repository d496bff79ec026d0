/*
 * Checks how Context::FileAttachment answers a download: the whole file, byte ranges, conditional
 * headers, HEAD and a missing file. SetUp writes a ten-byte file with a fixed modification time
 * before each test. Get then runs one request on a context of its own, without an engine, and the
 * test reads status, headers and body from the returned response. Tests steer it through the
 * request headers, path_ and filename_.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "service/web/engine/context.h"
#include "test/support/support.h"

namespace service::web::engine {
namespace {

// A 10-byte file "0123456789" dated 2024-01-02 03:04:05 UTC.
class FileAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("data.xlsx", "0123456789").string();
    // Sets access and modification time alike. Without this the file would carry the time of the
    // test run, and neither Last-Modified nor the date conditions could be compared with kDate.
    utimbuf t{kMtime, kMtime};
    ASSERT_EQ(::utime(path_.c_str(), &t), 0);
  }
  Response Get(Headers h, std::string method = "GET") {
    Request r;
    r.method = method;
    r.target = "/f";
    r.headers = std::move(h);
    Context c(std::move(r));
    c.FileAttachment(path_, filename_);
    return std::move(c.MutableResponse());
  }
  // kMtime and kDate are one instant in two forms and must change together. The older and newer
  // dates in Conditionals lie about a day to each side of it.
  static constexpr time_t kMtime = 1704164645;
  static constexpr const char* kDate = "Tue, 02 Jan 2024 03:04:05 GMT";
  test_support::TempDir dir_;
  std::string path_;
  std::string filename_ = "quorv.xlsx";
};

TEST_F(FileAttachmentTest, WholeFile) {
  Response r = Get({});
  EXPECT_EQ(r.status, 200);
  // Sent from the open file, not from memory: removing it changes nothing.
  EXPECT_TRUE(r.body.empty());
  ASSERT_TRUE(r.file.has_value());
  // On POSIX an unlinked file stays readable through a descriptor that is already open, so the
  // body has to be read after this line for the check to mean anything.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(*BodyBytes(r), "0123456789");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"quorv.xlsx\"");
  EXPECT_EQ(r.headers.Get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(r.headers.Get("Content-Length"), "10");
  EXPECT_EQ(r.headers.Get("Last-Modified"), kDate);
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
}

TEST_F(FileAttachmentTest, KeepsTheHandlersContentType) {
  Request req;
  req.method = "GET";
  req.target = "/f";
  Context c(std::move(req));
  c.Header("Content-Type", "application/octet-stream");
  c.FileAttachment(path_, filename_);
  EXPECT_EQ(c.MutableResponse().headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*BodyBytes(c.MutableResponse()), "0123456789");
}

TEST_F(FileAttachmentTest, FileNames) {
  filename_ = "a\"b.xlsx";
  EXPECT_EQ(Get({}).headers.Get("Content-Disposition"), "attachment; filename=\"a\\\"b.xlsx\"");
  // A name outside ASCII is expected in the filename* form: 台 is the UTF-8 bytes E5 8F B0 and
  // becomes %E5%8F%B0, while the space becomes a plus sign.
  filename_ = "台账 1.xlsx";
  EXPECT_EQ(Get({}).headers.Get("Content-Disposition"),
            "attachment; filename*=UTF-8''%E5%8F%B0%E8%B4%A6+1.xlsx");
}

TEST_F(FileAttachmentTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The last valid position of ten bytes is 9: "bytes=-2" starts at 10 - 2 = 8, and an end of 100
  // is cut to 9. A start at 10 or later, an end before its start and an unreadable header expect
  // 416.
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=20-30, 40-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
      {"bytes=x-1", 416, "", "bytes */10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: whole file
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    Headers h;
    h.Set("Range", tc.range);
    Response r = Get(h);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status != 416) {
      EXPECT_EQ(*BodyBytes(r), tc.body);
    }
    // Headers::Get gives an empty string for an absent field, so the 200 row passes when no
    // Content-Range is sent.
    EXPECT_EQ(r.headers.Get("Content-Range"), tc.content_range);
  }
}

TEST_F(FileAttachmentTest, MultipleRanges) {
  Headers h;
  h.Set("Range", "bytes=0-1, 8-");
  Response r = Get(h);
  EXPECT_EQ(r.status, 206);
  std::string ct = r.headers.Get("Content-Type");
  ASSERT_THAT(ct, ::testing::StartsWith("multipart/byteranges; boundary="));
  std::string boundary = ct.substr(ct.find('=') + 1);
  const std::string body = *BodyBytes(r);
  EXPECT_THAT(body, ::testing::HasSubstr("Content-Range: bytes 0-1/10\r\n"));
  EXPECT_THAT(body, ::testing::HasSubstr("\r\n\r\n01\r\n--" + boundary));
  EXPECT_THAT(body, ::testing::HasSubstr("Content-Range: bytes 8-9/10\r\n"));
  EXPECT_THAT(body, ::testing::EndsWith("\r\n\r\n89\r\n--" + boundary + "--\r\n"));
  // The length covers the delimiters and part headers too, not just the four file bytes.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(body.size()));
}

TEST_F(FileAttachmentTest, Conditionals) {
  const std::string older = "Mon, 01 Jan 2024 00:00:00 GMT";
  const std::string newer = "Wed, 03 Jan 2024 00:00:00 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string method = "GET";
  };
  // An equal date counts as unmodified, and an unreadable one is ignored. When If-Range does not
  // match, the Range is dropped and the whole file comes with 200 instead of 206.
  const Case cases[] = {
      {{{"If-Modified-Since", kDate}}, 304},
      {{{"If-Modified-Since", newer}}, 304},
      {{{"If-Modified-Since", older}}, 200},
      {{{"If-Modified-Since", "garbage"}}, 200},
      {{{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304},  // RFC 850 form
      {{{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}}, 304},         // asctime form
      {{{"If-Unmodified-Since", older}}, 412},
      {{{"If-Unmodified-Since", kDate}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-Match", "\"x\""}}, 412},
      {{{"Range", "bytes=0-1"}, {"If-Range", kDate}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", older}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200},
  };
  for (const auto& tc : cases) {
    Headers h;
    std::string trace;
    for (const auto& [k, v] : tc.headers) {
      h.Set(k, v);
      trace += k + ": " + v + "; ";
    }
    SCOPED_TRACE(trace);
    Response r = Get(h, tc.method);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 304) {
      EXPECT_EQ(r.BodySize(), 0);
      EXPECT_FALSE(r.headers.Has("Content-Length"));
    }
  }
}

TEST_F(FileAttachmentTest, MissingFileAndHead) {
  Response head = Get({}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.BodySize(), 0);
  // HEAD announces the length a GET would have, though no body is sent.
  EXPECT_EQ(head.headers.Get("Content-Length"), "10");
  path_ += ".gone";
  EXPECT_EQ(Get({}).status, 404);
}

}  // namespace
}  // namespace service::web::engine
