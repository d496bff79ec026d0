/*
 * Pins the exact text of the URLs a client sends, from the escaping of single strings up to whole
 * URLs made from a client's settings. Most tests walk a table of inputs and expected texts, and
 * the streamed input names the failing row. The id tests compare two forms of one path, the plain
 * one and the escaped one that keeps each id a single segment. The last two tests cover how an
 * answer is classified, by its Content-Type or by its first bytes.
 */
#include "service/api/url.h"

#include <gtest/gtest.h>

#include "service/api/api.h"
#include "service/api/sniff.h"

namespace service::api {
namespace {

TEST(URLTest, Escaping) {
  struct Case {
    std::string in, path, query;
  };
  // The two escapers differ on space and on "$&+,/:;=@", which a path keeps and a query value must
  // escape. Escaping works per byte, so the two-byte UTF-8 letter gives two "%XX" groups.
  const Case cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"$&+,/:;=@", "$&+,/:;=@", "%24%26%2B%2C%2F%3A%3B%3D%40"},
      {"?#%!*'()", "%3F%23%25%21%2A%27%28%29", "%3F%23%25%21%2A%27%28%29"},
      {"\xC3\xBC\x01", "%C3%BC%01", "%C3%BC%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
  // The map sorts the names, so "archive" comes first although "query" is given first. An empty
  // value still writes its "=".
  EXPECT_EQ(EncodeQuery({{"query", "{}"}, {"archive", "false"}, {"b b", ""}}),
            "archive=false&b+b=&query=%7B%7D");
}

TEST(URLTest, TextForm) {
  struct Case {
    URL url;
    std::string text;
  };
  // A path without a leading slash gets one, while an empty path adds none. A non-empty fifth
  // member, the raw path, is written in place of the path, even when the path is empty.
  const Case cases[] = {
      {{"http", "h:1", "core/model", ""}, "http://h:1/core/model"},
      {{"http", "h:1", "/core/mediaLibrary", "a=1"}, "http://h:1/core/mediaLibrary?a=1"},
      {{"https", "h", "", ""}, "https://h"},
      {{"http", "h", "core/model/", ""}, "http://h/core/model/"},
      {{"http", "h", "ext/ext/a/b/c", ""}, "http://h/ext/ext/a/b/c"},  // a path's slashes stay
      {{"http", "h", "x/a/b", "", "x/a%2Fb"}, "http://h/x/a%2Fb"},     // the raw path as sent
      {{"http", "h", "", "", "/x/%2E"}, "http://h/x/%2E"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.String(), c.text);
  EXPECT_EQ(FormatPath("ext/ext/%s/%s", {"t", "i"}), "ext/ext/t/i");
  EXPECT_EQ(FormatPath("core/model/%s", {""}), "core/model/");
  // An inserted argument is not scanned again: its "%s" stays text, and so does the second
  // placeholder, for which no argument is left.
  EXPECT_EQ(FormatPath("a/%s/%s", {"100%s"}), "a/100%s/%s");
}

// Each id stays one segment whatever it holds; the template's own text keeps its slashes.
TEST(URLTest, IdsAreOneSegmentEach) {
  struct {
    const char* id;
    const char* raw;
  } cases[] = {
      {"a/b", "t/a%2Fb/x"},
      {"..", "t/%2E%2E/x"},
      {".", "t/%2E/x"},
      {"../x", "t/..%2Fx/x"},
      {"...", "t/.../x"},
      {"100%", "t/100%25/x"},
      {"a?b", "t/a%3Fb/x"},
      {"a#b", "t/a%23b/x"},
      {"a b", "t/a%20b/x"},
      {"", "t//x"},
      {"%s", "t/%25s/x"},
      {"井", "t/%E4%BA%95/x"},
      {"$&+,:;=@", "t/$&+,:;=@/x"},
  };
  for (const auto& c : cases) {
    IdPath p = FormatIdPath("t/%s/x", {c.id});
    EXPECT_EQ(p.raw, c.raw) << c.id;
    // The plain path keeps the id as given, so "a/b" yields "t/a/b/x"; only the raw form still
    // tells one segment from two.
    EXPECT_EQ(p.path, std::string("t/") + c.id + "/x") << c.id;
  }
  IdPath two = FormatIdPath("ext/ext/%s/%s", {"t/1", ".."});
  EXPECT_EQ(two.raw, "ext/ext/t%2F1/%2E%2E");
  EXPECT_EQ(FormatIdPath("a b/%s", {}).raw, "a%20b/%25s");  // no argument left: plain text
}

TEST(URLTest, DefaultEndpointsAndDefaults) {
  // The null first argument is enough here because the test only reads settings and builds URLs.
  // Host stays empty in the settings, and the service's default endpoint appears first in the URL.
  client c(nullptr, Config{});
  EXPECT_EQ(c.cfg().Schema, "http");
  EXPECT_EQ(c.cfg().Timeout, 60);
  EXPECT_EQ(c.cfg().Host, "");
  EXPECT_EQ(c.default_headers(),
            (Header{{"Content-Type", "application/json"}, {"Request-Type", "service"}}));
  EXPECT_EQ(c.MakeURL(Service::kCore, "core/model", {{"query", R"({"a":1})"}}).String(),
            "http://" + std::string(DefaultEndpoint(Service::kCore)) +
                "/core/model?query=%7B%22a%22%3A1%7D");
  client set(nullptr, Config{"https", "gw:8443", 7});
  EXPECT_EQ(set.MakeURL(Service::kDataSource, "/ds/p/x").String(), "https://gw:8443/ds/p/x");
  EXPECT_EQ(set.cfg().Timeout, 7);
}

TEST(URLTest, MediaTypes) {
  // Parameters and letter case do not matter, but a bare prefix is not enough: "json-seq" counts
  // as JSON and "jsonx" does not.
  const std::pair<const char*, bool> json[] = {{"application/json", true},
                                               {"application/json; charset=utf-8", true},
                                               {"Application/JSON", true},
                                               {"text/json", true},
                                               {"application/vnd.api+json", true},
                                               {"application/json-seq", true},
                                               {"application/jsonx", false},
                                               {"text/plain", false},
                                               {"image/json", false},
                                               {"", false},
                                               {"json", false}};
  for (const auto& [ct, want] : json) EXPECT_EQ(IsJSONType(ct), want) << ct;
  EXPECT_TRUE(IsXMLType("application/xml; charset=utf-8"));
  EXPECT_TRUE(IsXMLType("application/atom+xml"));
  EXPECT_FALSE(IsXMLType("application/json"));
}

TEST(SniffTest, DetectsFromTheFirstBytes) {
  using namespace std::string_literals;
  // The "s" suffix keeps the bytes after an embedded NUL, where a plain literal would end. The MP4
  // literal is split because "\x18" followed by "f" would be read as one longer hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type);
}

}  // namespace
}  // namespace service::api
