// Content sniffing of the MIME Sniffing standard (WHATWG): the media type of some bytes
// judged from their first 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace service::api {

// "text/html; charset=utf-8", "image/png", "text/plain; charset=utf-8", ... and
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace service::api
