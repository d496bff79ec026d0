// URL building: per-service default endpoints, path templates, escaping and query strings.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "service/api/types.h"

namespace service::api {

// host:port of a service when the configured Host is empty.
std::string_view DefaultEndpoint(Service service);

// Named query values; written in ascending name order.
using Values = std::map<std::string, std::string>;

// name=value pairs joined by "&", names ascending, both form-encoded.
std::string EncodeQuery(const Values& values);
// Form encoding: letters, digits and "-._~" stay, space becomes "+", others "%XX".
std::string QueryEscape(std::string_view s);
// Path escaping: letters, digits, "-._~" and "$&+,/:;=@" stay, others "%XX".
std::string PathEscape(std::string_view s);
// Replaces each "%s" of `tmpl` in turn with the next argument, unchanged.
std::string FormatPath(std::string_view tmpl, std::initializer_list<std::string_view> args);
// One path segment: path escaping, and also "/" escaped and the dot segments "." and ".."
// written as "%2E" and "%2E%2E", so that an id can neither add nor remove a segment.
std::string SegmentEscape(std::string_view s);
// A path with ids formatted into it: `path` as FormatPath gives it, `raw` the escaped text
// with each argument escaped as one segment.
struct IdPath {
  std::string path;
  std::string raw;
};
IdPath FormatIdPath(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace service::api
