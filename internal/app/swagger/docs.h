// The service's API description (Swagger 2.0) and its browser viewer.
#pragma once

#include <string>
#include <vector>

#include "service/util/error.h"
#include "service/web/engine/context.h"

namespace app::swagger {

struct Info {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string SwaggerTemplate;
  std::string LeftDelim, RightDelim;
};

// This service's description record.
extern Info SwaggerInfo;

// The document of the instance registered under `name` ("swagger"), filled from its record.
service::util::Result<std::string> ReadDoc(const std::string& name = "swagger");

// The viewer for GET .../*any: index.html, doc.json and the viewer's static files.
service::web::engine::HandlerFunc WrapHandler();

}  // namespace app::swagger
