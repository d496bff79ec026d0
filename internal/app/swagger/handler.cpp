/*
 * Serves the API viewer: its page, the document and the static files. The handler first redirects
 * a path that ends in a slash to index.html; otherwise FindFile picks a name from the fixed list
 * kFiles out of the URI. That name alone decides the content type and the source, which is ReadDoc
 * for doc.json, kIndex for the page and Asset for the rest. The handler keeps no state between
 * requests.
 */
#include <array>

#include "internal/app/swagger/assets.h"
#include "internal/app/swagger/docs.h"

namespace app::swagger {

namespace engine = service::web::engine;

namespace {

// A file that is not listed here gets 404 even when it is embedded. The array size must equal the
// number of entries: a spare slot would be an empty name, which rfind finds at the end of any URI,
// so it would win over the real name and turn each file request into a 404.
constexpr std::array<std::string_view, 13> kFiles = {
    "index.html",
    "doc.json",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "oauth2-redirect.html",
    "swagger-ui.css",
    "swagger-ui.css.map",
    "swagger-ui.js",
    "swagger-ui.js.map",
    "swagger-ui-bundle.js",
    "swagger-ui-bundle.js.map",
    "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
};

// The page: the viewer loads "doc.json" beside it, deep linking on, operations listed,
// models one level open, no authorisation kept across reloads, no validator calls.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>
    html { box-sizing: border-box; overflow-y: scroll; }
    *, *:before, *:after { box-sizing: inherit; }
    body { margin: 0; background: #fafafa; }
  </style>
</head>
<body>
<div id="swagger-ui"></div>
<script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
<script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
<script>
window.onload = function () {
  var here = window.location.pathname.replace(/[^/]*$/, "");
  window.ui = SwaggerUIBundle({
    url: "doc.json",
    dom_id: "#swagger-ui",
    deepLinking: true,
    docExpansion: "list",
    defaultModelsExpandDepth: 1,
    persistAuthorization: false,
    validatorUrl: null,
    oauth2RedirectUrl: window.location.origin + here + "oauth2-redirect.html",
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
</script>
</body>
</html>
)";

// The file name the URI asks for: the last one in it (the longest at that place).
std::string_view FindFile(std::string_view uri) {
  // In "/quorv/swagger/swagger-ui.css.map" both "swagger-ui.css" and "swagger-ui.css.map" are
  // found at position 15, and the longer one wins whatever their order in the list.
  size_t best_pos = std::string_view::npos;
  std::string_view best;
  for (std::string_view f : kFiles) {
    size_t pos = uri.rfind(f);
    if (pos == std::string_view::npos) continue;
    // npos is the largest size_t, so no position compares greater than it and the first match
    // needs a test of its own.
    if (best_pos == std::string_view::npos || pos > best_pos ||
        (pos == best_pos && f.size() > best.size())) {
      best_pos = pos;
      best = f;
    }
  }
  return best;
}

// Only the end of the name counts: "doc.json" does not end in ".js", and "swagger-ui.css.map" fits
// none of the endings and falls through to the last line.
std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".js")) return "application/javascript";
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  return "application/json";  // source maps
}

}  // namespace

engine::HandlerFunc WrapHandler() {
  return [](engine::Context& c) {
    // The viewer's directory shows its page.
    std::string_view raw = c.RequestURI();
    // The query is cut off so that a slash at its end does not cause a redirect. Without a '?'
    // find gives npos and the whole URI stays.
    raw = raw.substr(0, raw.find('?'));
    if (raw.ends_with("/") && raw.starts_with("/") &&
        (c.Method() == "GET" || c.Method() == "HEAD")) {
      // The query is not carried over: "/quorv/swagger/?x=1" leads to "/quorv/swagger/index.html".
      const std::string location = std::string(raw) + "index.html";
      c.Header("Location", location);
      c.Header("Content-Type", "text/html; charset=utf-8");
      c.Status(301);
      c.Write("<a href=\"index.html\">Moved Permanently</a>.\n\n");  // the target not echoed
      return;
    }
    std::string_view name = FindFile(c.RequestURI());
    if (name.empty()) {
      c.Status(404);
      c.Header("Content-Type", "text/plain; charset=utf-8");
      c.Write("Not Found");
      return;
    }
    // Set before it is known whether there is anything to send; the failure branches below replace
    // it.
    c.Header("Content-Type", ContentType(name));
    if (name == "doc.json") {
      auto doc = ReadDoc(SwaggerInfo.InfoInstanceName);
      if (!doc.ok()) {
        // Blanks the JSON type set above, since no document follows.
        c.Header("Content-Type", "");
        c.AbortWithStatus(500);
        return;
      }
      c.Status(200);
      c.Write(*doc);
      return;
    }
    if (name == "index.html") {
      c.Status(200);
      c.Write(kIndex);
      return;
    }
    // An empty result means the file is not embedded, so a listed name without a file ends in 404
    // and not in an empty 200.
    std::string_view data = Asset(name);
    if (data.empty()) {
      c.Status(404);
      c.Header("Content-Type", "text/plain; charset=utf-8");
      c.Write("Not Found");
      return;
    }
    c.Status(200);
    c.Write(data);
  };
}

}  // namespace app::swagger
