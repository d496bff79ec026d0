// The JSON number grammar, shared by the decoders that take numbers as text.
#pragma once

#include <string_view>

namespace service::util::json::detail {

// Whether `t` is a JSON number; sets *integral when it has neither fraction nor exponent.
bool ValidNumber(std::string_view t, bool* integral);

}  // namespace service::util::json::detail
