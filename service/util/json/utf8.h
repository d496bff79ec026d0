// UTF-8 validity, shared by the encoder (which escapes each bad byte as \ufffd) and the
// decoder (which reads each bad byte as U+FFFD). Private to the codec.
#pragma once

#include <cstddef>
#include <string_view>

namespace service::util::json::detail {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts no valid
// sequence (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t Utf8Len(std::string_view s, size_t i);

}  // namespace service::util::json::detail
