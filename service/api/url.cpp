/*
 * Builds request URLs and routes response bodies to their destinations. Path templates are
 * expanded into a readable path and an escaped one, queries are encoded separately, and
 * URL::String joins the parts, preferring the escaped path when it is present. The media type
 * tests tell JSON and XML answers apart, and the Target methods dispatch through function pointers
 * that were fixed when the Target was built.
 */
#include "service/api/url.h"

#include <array>
#include <cctype>
#include <utility>

#include "service/api/types.h"
#include "service/util/strings/strings.h"

namespace service::api {

using util::strings::CanonicalHeaderKey;
using util::strings::ToLower;
using util::strings::Trim;

namespace {

// Default endpoints, one per service. A deployment normally sets Host (a gateway that
// routes by the first path segment); these serve installations where every service is
// reachable under its own name.
constexpr std::array<std::pair<Service, std::string_view>, 9> kEndpoints{{
    {Service::kCore, "core:9000"},
    {Service::kExt, "ext:9001"},
    {Service::kEvent, "event:9002"},
    {Service::kWarning, "warning:9003"},
    {Service::kGateway, "gateway:9004"},
    {Service::kFlow, "flow:9005"},
    {Service::kDriver, "driver:9006"},
    {Service::kSpm, "spm:9007"},
    {Service::kDataSource, "data-source:9008"},
}};

constexpr char kHex[] = "0123456789ABCDEF";

// Takes unsigned char because isalnum is undefined for negative values, which a signed char gives
// for bytes above 0x7F.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Splits "type/subtype; params" into lower-case type and subtype; false when malformed.
bool MediaType(std::string_view ct, std::string& type, std::string& sub) {
  ct = Trim(ct.substr(0, ct.find(';')));
  auto slash = ct.find('/');
  if (slash == std::string_view::npos) return false;
  type = ToLower(Trim(ct.substr(0, slash)));
  sub = ToLower(Trim(ct.substr(slash + 1)));
  // Other top-level types are refused, so "image/svg+xml" does not count as XML. The outputs are
  // already written by then and mean nothing when this returns false.
  return type == "application" || type == "text";
}

}  // namespace

std::string_view DefaultEndpoint(Service service) {
  for (const auto& [s, host] : kEndpoints) {
    if (s == service) return host;
  }
  // A value outside the table falls back to the core endpoint.
  return kEndpoints[0].second;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // The form encoding of a space, valid in a query but not in a path, where PathEscape writes
      // %20. "a b/c" becomes "a+b%2Fc".
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  // '/' is kept, so separators survive, while '?' and '#' are escaped and cannot end the path. '%'
  // is escaped too: passing text that is already escaped turns "%2F" into "%252F".
  static constexpr std::string_view kKeep = "$&+,/:;=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

namespace {

// Walks `tmpl`, handing each run of its own text and, in place of each "%s", the next
// argument to `put(piece, is_argument)`; a "%s" with no argument left stays text.
template <typename Put>
void Expand(std::string_view tmpl, std::initializer_list<std::string_view> args, Put put) {
  auto arg = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Once the arguments run out the search stops and the rest goes out as one piece. Inserted
    // arguments are not scanned again, so a "%s" inside one stays as it is; surplus arguments are
    // ignored.
    const std::size_t next = arg == args.end() ? std::string_view::npos : tmpl.find("%s", i);
    put(tmpl.substr(i, next == std::string_view::npos ? next : next - i), false);
    if (next == std::string_view::npos) return;
    put(*arg++, true);
    i = next + 2;
  }
}

}  // namespace

std::string FormatPath(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  Expand(tmpl, args, [&](std::string_view piece, bool) { out += piece; });
  return out;
}

std::string SegmentEscape(std::string_view s) {
  // A bare "." or ".." would be read as a relative path step and change which resource is
  // addressed.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out = PathEscape(s);
  // PathEscape leaves '/' alone, so it is replaced here to keep an id in one segment: "a/b"
  // becomes "a%2Fb". Stepping by 3 passes over the inserted text.
  for (std::size_t at = 0; (at = out.find('/', at)) != std::string::npos; at += 3) {
    out.replace(at, 1, "%2F");
  }
  return out;
}

// With "/x/%s" and "a/b", path is "/x/a/b" and raw is "/x/a%2Fb". Only raw still shows where the
// argument ended.
IdPath FormatIdPath(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  IdPath out;
  Expand(tmpl, args, [&](std::string_view piece, bool is_argument) {
    out.path += piece;
    out.raw += is_argument ? SegmentEscape(piece) : PathEscape(piece);
  });
  return out;
}

std::string URL::String() const {
  std::string out = Scheme + "://" + Host;
  // RawPath is used untouched; escaping it again would double its percent signs.
  const std::string path = RawPath.empty() ? PathEscape(Path) : RawPath;
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string Response::Get(std::string_view name) const {
  // Only the requested name is made canonical, so keys stored in another form are not found.
  auto it = Headers.find(CanonicalHeaderKey(name));
  return it == Headers.end() ? std::string() : it->second;
}

bool IsJSONType(std::string_view content_type) {
  std::string type, sub;
  if (!MediaType(content_type, type, sub)) return false;
  // The size test demands a name before the suffix, so a bare "+json" is refused.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json")) || sub.starts_with("json-");
}

bool IsXMLType(std::string_view content_type) {
  std::string type, sub;
  if (!MediaType(content_type, type, sub)) return false;
  return sub == "xml" || (sub.size() > 4 && sub.ends_with("+xml"));
}

namespace {
template <typename V>
void StoreBytes(std::string_view body, void* p) {
  static_cast<V*>(p)->assign(body.begin(), body.end());
}
}  // namespace

Target::Target(std::vector<uint8_t>* bytes)
    : ptr_(bytes), raw_(bytes ? &StoreBytes<std::vector<uint8_t>> : nullptr) {}
Target::Target(std::vector<char>* bytes)
    : ptr_(bytes), raw_(bytes ? &StoreBytes<std::vector<char>> : nullptr) {}

util::Error Target::DecodeJSON(std::string_view body) const {
  // Tested first because a byte-vector Target has no decode_; the check below would silently drop
  // its body.
  if (raw_ != nullptr) {
    raw_(body, ptr_);
    return {};
  }
  if (decode_ == nullptr) return {};
  return decode_(body, ptr_);
}

util::Error Target::DecodeXML(std::string_view body) const {
  if (raw_ != nullptr) {
    raw_(body, ptr_);
    return {};
  }
  if (decode_xml_ == nullptr) return {};
  return decode_xml_(body, ptr_);
}

std::unique_ptr<BodyDecoder> Target::OpenStream(size_t expected_bytes) const {
  // Null for byte vectors and for discarded bodies as well, so the caller needs the whole-body
  // route for them.
  if (stream_ == nullptr) return nullptr;
  return stream_(ptr_, expected_bytes);
}

void Target::SetRaw(std::string_view body) const {
  if (raw_ != nullptr) raw_(body, ptr_);
}

}  // namespace service::api
