/*
 * Compares hand-built answer heads byte for byte with what Beast's serializer makes of the same
 * response, and the date text with strftime. BeastBytes applies the same rules for dropped fields,
 * content type and body through a Beast message, and a table of responses runs through both. The
 * date depends on the clock, so it is taken from the head under test and handed to BeastBytes;
 * WriteResponseHead therefore has to run first.
 */
#include "service/init/httpserver/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>

namespace service::init::httpserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer as Beast's general message serializer writes it from the same response: the
// bytes clients received before the head was written by hand.
std::string BeastBytes(const web::engine::Response& res, int version, bool head, bool closing,
                       const std::string& date) {
  http::response<http::string_body> out{static_cast<http::status>(res.status),
                                        static_cast<unsigned>(version)};
  // Set before the handler's fields, because Beast serializes in insertion order and the date must
  // come first.
  if (!res.headers.Has("Date")) out.set(http::field::date, date);
  for (const auto& [k, v] : res.headers.fields()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection") ||
        beast::iequals(k, "Transfer-Encoding")) {
      continue;
    }
    // Unlike set, insert keeps repeated names, and Beast places a repeat right after the last
    // field of that name. This is the grouping the hand-written head has to match.
    out.insert(k, v);
  }
  if (!res.body.empty() && !res.headers.Has("Content-Type")) {
    out.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  // Called before the length is set, so that Connection precedes Content-Length in the output.
  out.keep_alive(!closing);
  if (head) {
    std::string declared = res.headers.Get("Content-Length");
    if (!declared.empty()) out.set(http::field::content_length, declared);
  } else if (!no_body) {
    out.body() = res.body;
    // Derives Content-Length from the body, including "Content-Length: 0" for an empty one, which
    // is why the body is assigned first.
    out.prepare_payload();
  }
  http::serializer<false, http::string_body> sr{out};
  // Splitting makes the serializer hand out the header by itself, so the loop can stop once the
  // header is done.
  if (head) sr.split(true);
  std::string bytes;
  beast::error_code ec;
  while (head ? !sr.is_header_done() : !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer moves on only by what is consumed; without this call it would offer the
      // same bytes again.
      sr.consume(n);
    });
    if (ec) break;
  }
  return bytes;
}

web::engine::Response Make(int status, std::vector<std::pair<std::string, std::string>> fields,
                           std::string body) {
  web::engine::Response r;
  r.status = status;
  for (auto& [k, v] : fields) r.headers.Add(k, v);
  r.body = std::move(body);
  return r;
}

TEST(ResponseHeadTest, SameBytesAsTheGeneralSerializer) {
  struct Case {
    std::string name;
    web::engine::Response res;
    int version;
    bool head, closing;
  };
  const std::string json = R"({"code":404,"message":"x"})";
  // Some cases make the declared length disagree with the body: the dropped framing fields claim
  // 99 bytes for "abc", so the answer must say 3, while the HEAD case must keep 1234 although its
  // body holds 3 bytes.
  const Case cases[] = {
      {"json 404", Make(404, {{"X-Trace-Id", "t"}, {"Content-Type", "application/json"}}, json), 11,
       false, false},
      {"typeless body", Make(200, {}, "hello"), 11, false, false},
      {"empty body", Make(404, {}, ""), 11, false, false},
      {"closing 1.1", Make(200, {{"A", "1"}}, "x"), 11, false, true},
      {"keep-alive 1.0", Make(200, {{"A", "1"}}, "x"), 10, false, false},
      {"closing 1.0", Make(200, {{"A", "1"}}, "x"), 10, false, true},
      {"repeated names grouped",
       Make(200,
            {{"Set-Cookie", "a=1"},
             {"Vary", "Origin"},
             {"set-cookie", "b=2"},
             {"X", "y"},
             {"Vary", "Accept-Encoding"}},
            "x"),
       11, false, false},
      {"framing fields dropped",
       Make(200,
            {{"Content-Length", "99"},
             {"connection", "keep-alive"},
             {"Transfer-Encoding", "chunked"},
             {"B", "2"}},
            "abc"),
       11, false, false},
      {"204", Make(204, {{"A", "1"}}, ""), 11, false, false},
      {"304 with a body", Make(304, {}, "ignored"), 11, false, false},
      {"101", Make(101, {}, ""), 11, false, true},
      {"head with declared length",
       Make(200, {{"Content-Length", "1234"}, {"Content-Type", "application/zip"}}, "xyz"), 11,
       true, false},
      {"head without declared length", Make(200, {}, "xyz"), 11, true, false},
      {"unknown status", Make(299, {}, "x"), 11, false, false},
      {"the handler's date", Make(200, {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "x"), 11, false,
       false},
      {"redirect", Make(301, {{"Location", "/a/"}}, "<a href=\"/a/\">Moved Permanently</a>.\n\n"),
       11, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Stale content shows up in the comparison if the function appends instead of replacing.
    std::string out = "left over";
    bool with_body = WriteResponseHead(tc.res, tc.version, tc.head, tc.closing, &out);
    // The body is added only on a true result, so a wrong return value also makes the bytes
    // differ.
    if (with_body) out += tc.res.body;
    // The date the answer carries, in the format HTTP requires.
    std::smatch date;
    static const std::regex kDate(
        "\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT)\r\n");
    // Stops the test when no date is found, since date[1] below would be empty. The match points
    // into `out`, which must stay unchanged until then.
    ASSERT_TRUE(std::regex_search(out, date, kDate)) << out;
    EXPECT_EQ(out, BeastBytes(tc.res, tc.version, tc.head, tc.closing, date[1]));
  }
}

// The date is now's, in UTC, with the day and month names HTTP requires whatever the locale.
TEST(HttpDate, IsNowInUTC) {
  const std::string got(HttpDate());
  char want[2][64];
  for (int i = 0; i < 2; ++i) {  // this second, or the next if it ticked in between
    // If the date was taken at second 100 and the clock still reads 100, the candidates are 99 and
    // 100; if it has moved to 101, they are 100 and 101. Either way 100 is among them.
    const time_t t = ::time(nullptr) - 1 + i;
    tm parts{};
    ::gmtime_r(&t, &parts);
    // %a and %b follow the locale; the "C" locale a program starts in gives the English names.
    std::strftime(want[i], sizeof want[i], "%a, %d %b %Y %H:%M:%S GMT", &parts);
  }
  EXPECT_TRUE(got == want[0] || got == want[1]) << got << " / " << want[0] << " / " << want[1];
}

}  // namespace
}  // namespace service::init::httpserver
