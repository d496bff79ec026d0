// The viewer's static files, embedded into the binary at build time.
#pragma once

#include <string_view>

namespace app::swagger {

// The embedded file named `name` ("swagger-ui.css"); empty when not embedded.
std::string_view Asset(std::string_view name);

}  // namespace app::swagger
