/*
 * Answers cross-origin requests from a fixed configuration. Building the middleware validates the
 * origins, cleans the lists and prepares two header sets, one for OPTIONS and one for other
 * methods; the handler captures both by value, so the configuration is not read again per request.
 * A request with no Origin, or from the host itself, passes untouched. An unlisted origin is
 * aborted with 403, and an accepted OPTIONS ends with 204.
 */
#include <algorithm>

#include "service/util/strings/strings.h"
#include "service/web/middleware/middleware.h"

namespace service::web::middleware {

namespace {

// Trimmed, lower-cased, duplicates dropped, order kept.
std::vector<std::string> Normalize(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& v : in) {
    std::string n = util::strings::ToLower(util::strings::Trim(v, util::strings::kLineSpace));
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

util::Result<engine::HandlerFunc> CORSMiddleware(const CORSConfig& cfg) {
  if (cfg.AllowOrigins.empty()) return util::Error::New("conflict settings: all origins disabled");
  for (const auto& origin : cfg.AllowOrigins) {
    if (origin.find('*') == std::string::npos && !origin.starts_with("http://") &&
        !origin.starts_with("https://")) {
      return util::Error::New("bad origin: origins must contain '*' or include http://,https://");
    }
  }
  bool all_origins = false;
  for (const auto& origin : cfg.AllowOrigins) {
    if (origin == "*") all_origins = true;
  }
  std::vector<std::string> origins = Normalize(cfg.AllowOrigins);

  engine::Headers preflight;
  if (cfg.AllowCredentials) preflight.Set("Access-Control-Allow-Credentials", "true");
  if (!cfg.AllowMethods.empty()) {
    auto methods = Normalize(cfg.AllowMethods);
    // Normalize lower-cased the names, but HTTP methods are case-sensitive: {"get", "GET"} is
    // reduced to one "get" and sent as "GET".
    for (auto& m : methods) m = util::strings::ToUpper(m);
    preflight.Set("Access-Control-Allow-Methods", Join(methods, ","));
  }
  if (!cfg.AllowHeaders.empty()) {
    auto headers = Normalize(cfg.AllowHeaders);
    for (auto& h : headers) h = util::strings::CanonicalHeaderKey(h);
    preflight.Set("Access-Control-Allow-Headers", Join(headers, ","));
  }
  if (cfg.MaxAge > 0) preflight.Set("Access-Control-Max-Age", std::to_string(cfg.MaxAge));
  engine::Headers normal;
  if (cfg.AllowCredentials) normal.Set("Access-Control-Allow-Credentials", "true");
  if (all_origins) {
    preflight.Set("Access-Control-Allow-Origin", "*");
    normal.Set("Access-Control-Allow-Origin", "*");
  } else {
    // Add keeps all three Vary values, where Set would leave only the last; the answer depends on
    // these request fields, so caches must separate it by them.
    preflight.Add("Vary", "Origin");
    preflight.Add("Vary", "Access-Control-Request-Method");
    preflight.Add("Vary", "Access-Control-Request-Headers");
    normal.Set("Vary", "Origin");
  }

  engine::HandlerFunc h = [=](engine::Context& c) {
    std::string origin = c.GetHeader("Origin");
    if (origin.empty()) return;
    std::string host = c.GetHeader("Host");
    if (origin == "http://" + host || origin == "https://" + host) return;
    if (!all_origins && std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      return c.AbortWithStatus(403);
    }
    const engine::Headers& set = c.Method() == "OPTIONS" ? preflight : normal;
    // Each configured header replaces what the answer had; repeated names (Vary) add up.
    for (const auto& [k, v] : set.fields()) c.ResponseHeaders().Del(k);
    // A second pass, because deleting and adding in one loop would let the second Vary remove the
    // first.
    for (const auto& [k, v] : set.fields()) c.ResponseHeaders().Add(k, v);
    // The matched origin differs per request, so it cannot sit in the prepared sets.
    if (!all_origins) c.Header("Access-Control-Allow-Origin", origin);
    if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
  };
  return h;
}

}  // namespace service::web::middleware
