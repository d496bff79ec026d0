#include "test/support/hostile_requests.h"

namespace test_support {

namespace {

// The listener's limit on a request head, which the parser applies to the request line and
// to the fields (up to their closing blank line) each.
constexpr size_t kHead = 1 << 20;
constexpr size_t kBeastField = 65533;  // the longest name or value Beast's fields keep
// The longest folded value Beast's parser joins: "a" and a blank before the folded part.
constexpr size_t kFoldedPart = 4096 - 2;

const std::string kServed = "HTTP/1.1 404";  // GET /other
const std::string kChain = "HTTP/1.1 405";   // POST /quorv/excel/quorv
const std::string kBad = "HTTP/1.1 400";
const std::string kTooLarge = "HTTP/1.1 431";
const std::string kNotImplemented = "HTTP/1.1 501";

std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n";
}

std::string Post(const std::string& fields, const std::string& body = "") {
  return "POST /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\n" + fields + "Connection: close\r\n\r\n" +
         body;
}

std::string Field(const std::string& name, size_t value_size, char fill = 'v') {
  return name + ": " + std::string(value_size, fill) + "\r\n";
}

// `count` fields of about `each` bytes.
std::string ManyFields(size_t count, size_t each) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += Field("X-F" + std::to_string(i), each);
  return out;
}

// A GET whose fields, with their closing blank line, are `size` bytes long, made up by one
// padding field.
std::string FieldsOfSize(size_t size) {
  const std::string line = "GET /other HTTP/1.1\r\n";
  const std::string frame = Get("/other", "X-Pad: \r\n");
  return Get("/other", Field("X-Pad", size + line.size() - frame.size()));
}

}  // namespace

std::vector<HostileRequest> HostileRequests() {
  std::vector<HostileRequest> c;
  // One long field, around Beast's own limit and far beyond it: served.
  for (size_t n : {kBeastField, kBeastField + 1, size_t{70} << 10, size_t{512} << 10}) {
    const std::string k = std::to_string(n);
    c.push_back({"value of " + k + " bytes", Get("/other", Field("X-Long", n)), kServed});
    c.push_back({"name of " + k + " bytes", Get("/other", Field(std::string(n, 'N'), 1)), kServed});
  }
  // The fields the middleware reads, long, through the whole chain.
  for (const char* name : {"User-Agent", "X-Forwarded-For", "X-Real-IP", "Origin", "X-Request-Id",
                           "Authorization", "Content-Type", "Accept-Encoding"}) {
    c.push_back({std::string("long ") + name, Post(Field(name, 70 << 10)), kChain});
  }
  c.push_back({"long X-Forwarded-For of addresses",
               Post("X-Forwarded-For: " + std::string(20000, '1') + ", 1.2.3.4\r\n"), kChain});
  // Many fields, within and beyond the head limit.
  c.push_back({"5000 short fields", Get("/other", ManyFields(5000, 100)), kServed});
  c.push_back({"12000 short fields", Get("/other", ManyFields(12000, 100)), kTooLarge});
  std::string cookies;
  for (int i = 0; i < 3000; ++i) cookies += "Cookie: a" + std::to_string(i) + "=b\r\n";
  c.push_back({"3000 fields of one name", Get("/other", cookies), kServed});
  // The whole head around the limit.
  c.push_back({"fields of exactly the limit", FieldsOfSize(kHead), kServed});
  c.push_back({"fields 64 bytes over the limit", FieldsOfSize(kHead + 64), kTooLarge});
  c.push_back({"fields of 3 MiB", FieldsOfSize(3 * kHead), kTooLarge});
  // Obsolete folding joins a value in a small buffer of the parser.
  c.push_back({"folded value filling the fold buffer",
               Get("/other", "X-Fold: a\r\n " + std::string(kFoldedPart, 'f') + "\r\n"), kServed});
  c.push_back({"folded value one byte beyond the fold buffer",
               Get("/other", "X-Fold: a\r\n " + std::string(kFoldedPart + 1, 'f') + "\r\n"),
               kTooLarge});
  // Long targets.
  c.push_back(
      {"target of 1 MiB less 64 bytes", Get("/other?" + std::string(kHead - 64, 'q')), kServed});
  c.push_back({"target of 1 MiB", Get("/other?" + std::string(kHead, 'q')), kTooLarge});
  c.push_back({"target of 2 MiB", Get("/" + std::string(2 << 20, 'p')), kTooLarge});
  c.push_back(
      {"target with a 70 KiB path", Get("/quorv/" + std::string(70 << 10, 'p')), "HTTP/1.1 404"});
  // Chunk sizes.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  c.push_back({"chunk size not hex", Post(chunked, "zz\r\nabc\r\n0\r\n\r\n"), kChain});
  c.push_back(
      {"chunk size overflowing 64 bits", Post(chunked, "fffffffffffffffffffff\r\nab"), kChain});
  c.push_back({"chunk size negative", Post(chunked, "-1\r\nab\r\n0\r\n\r\n"), kChain});
  c.push_back(
      {"huge chunk, then the client stops", Post(chunked, "7fffffffffffffff\r\nabc"), kChain});
  c.push_back(
      {"chunk extension of 2 MiB", Post(chunked, "3;" + std::string(2 << 20, 'e')), kChain});
  c.push_back({"unread chunked body outside the chain",
               "POST /other HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\nzz\r\n", kServed});
  // Content-Length.
  c.push_back({"Content-Length negative", Post("Content-Length: -1\r\n"), kBad});
  c.push_back(
      {"Content-Length beyond 64 bits", Post("Content-Length: 99999999999999999999999\r\n"), kBad});
  c.push_back({"Content-Length not a number", Post("Content-Length: 1e3\r\n"), kBad});
  c.push_back({"two different Content-Lengths",
               Post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), kBad});
  c.push_back(
      {"Content-Length and chunked", Post("Content-Length: 3\r\n" + chunked, "3\r\nabc"), kBad});
  c.push_back({"huge Content-Length, few bytes",
               Post("Content-Length: 9000000000000000000\r\n", "abc"), kChain});
  c.push_back({"huge Content-Length outside the chain",
               "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000000000000000\r\n\r\nabc",
               kServed});
  // Framing that would leave the body's end unknown: what follows must never be served as a
  // request of its own, so each is refused and the connection closed.
  const std::string smuggled = "GET /quorv/excel/quorv HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"xchunked", "identity", "gzip", "chunked, identity",
                             "chunked, chunked", "chunked;x=1, gzip", ""}) {
    c.push_back({std::string("Transfer-Encoding: ") + coding,
                 "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) +
                     "\r\n\r\n" + smuggled,
                 kBad});
  }
  c.push_back({"Transfer-Encoding split over two fields, chunked first",
               "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
               "Transfer-Encoding: identity\r\n\r\n" +
                   smuggled,
               kBad});
  c.push_back({"a coding below chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"),
               kNotImplemented});
  c.push_back({"chunked under HTTP/1.0",
               "POST /other HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
               "HTTP/1.1 400"});
  c.push_back({"HTTP/1.1 without Host", "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", kBad});
  c.push_back({"HTTP/1.1 with two Hosts",
               "GET /other HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", kBad});
  c.push_back({"HTTP/1.0 without Host", "GET /other HTTP/1.0\r\n\r\n", "HTTP/1.0 404"});
  // Truncated requests.
  c.push_back({"request line cut", "GET /oth", ""});
  c.push_back({"head cut", "GET /other HTTP/1.1\r\nHost: x\r\nX-A: b", ""});
  c.push_back({"head without its blank line", "GET /other HTTP/1.1\r\nHost: x\r\n", ""});
  c.push_back({"nothing at all", "", ""});
  // Invalid bytes and other protocols.
  c.push_back({"NUL in the method", std::string("G\0T /other HTTP/1.1\r\n\r\n", 22), kBad});
  c.push_back({"control byte in a value", Get("/other", "X-A: a\x01z\r\n"), kBad});
  c.push_back({"space before the colon", Get("/other", "X-A : b\r\n"), kBad});
  c.push_back({"bare LF line ends", "GET /other HTTP/1.1\nHost: x\n\n", kBad});
  c.push_back({"high bytes", "\xff\xfe\xfd\xfc\r\n\r\n", kBad});
  c.push_back({"target without a slash", "GET other HTTP/1.1\r\nHost: x\r\n\r\n", kBad});
  c.push_back({"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kBad});
  c.push_back({"HTTP/3.7", "GET /other HTTP/3.7\r\nHost: x\r\n\r\n", kBad});
  c.push_back({"SSH banner", "SSH-2.0-OpenSSH_9.2\r\n", kBad});
  c.push_back(
      {"TLS client hello on the plain port",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, 'r'),
       kBad});
  return c;
}

}  // namespace test_support
