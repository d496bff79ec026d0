// Where the service's routes live, for the registrar and for what describes or serves beside
// them (the API document, the viewer).
#pragma once

#include <string>
#include <string_view>

namespace app::router {

// Every route of the service is below this path.
inline constexpr std::string_view kBasePath = "/quorv";
// The ledger export, below kBasePath.
inline constexpr std::string_view kExportPath = "/excel/quorv";
// The route pattern of the ledger export, the request the export gate limits.
inline const std::string kExportRoute = std::string(kBasePath) + std::string(kExportPath);

}  // namespace app::router
