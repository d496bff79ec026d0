#include <algorithm>
#include <chrono>
#include <map>

#include "service/config/config.h"
#include "service/logger/logger.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

constexpr const char* kMask = "******";

// The request headers as "map[Name:[v1 v2] ...]", names canonical and sorted, the
// Authorization value masked.
std::string HeaderText(const engine::Headers& h) {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [k, v] : h.fields()) {
    std::string key = engine::CanonicalHeaderKey(k);
    m[key].push_back(key == "Authorization" ? kMask : v);
  }
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) out += ' ';
      out += vs[i];
    }
    out += ']';
  }
  return out + "]";
}

std::string MediaType(std::string ct) {
  ct = ct.substr(0, ct.find(';'));
  auto not_space = [](unsigned char ch) { return !std::isspace(ch); };
  ct.erase(ct.begin(), std::find_if(ct.begin(), ct.end(), not_space));
  ct.erase(std::find_if(ct.rbegin(), ct.rend(), not_space).base(), ct.end());
  std::transform(ct.begin(), ct.end(), ct.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return ct;
}

}  // namespace

engine::HandlerFunc LoggerMiddleware(const config::HTTP& cfg, std::vector<SkipperFunc> skippers) {
  const int64_t max_len = cfg.MaxLoggerLength;
  return [max_len, skippers = std::move(skippers)](engine::Context& c) {
    if (SkipHandler(c, skippers)) return c.Next();
    const std::string path = c.Path();
    const auto start = std::chrono::steady_clock::now();
    logger::Entry entry =
        logger::WithContext(logger::NewTagContext(c.RequestContext(), "__request__"));

    const std::string method = c.Method();
    const std::string ip = c.ClientIP();
    logger::Fields fields{
        {"ip", ip},
        {"method", method},
        {"url", c.RequestURI()},
        {"proto", c.Proto()},
        {"header", HeaderText(c.RequestHeaders())},
        {"user_agent", c.GetHeader("User-Agent")},
        {"content_length", c.ContentLength()},
    };
    auto fits = [max_len](const std::string& s) {
      return static_cast<int64_t>(s.size()) <= max_len;
    };
    if ((method == "POST" || method == "PUT") &&
        MediaType(c.GetHeader("Content-Type")) != "multipart/form-data") {
      if (auto body = c.GetAs<std::string>(webx::kReqBodyKey); body && fits(*body)) {
        fields["body"] = *body;
      }
    }

    c.Next();

    fields["res_status"] = static_cast<int64_t>(c.StatusCode());
    fields["res_length"] = c.Size();
    if (auto body = c.GetAs<std::string>(webx::kLoggerReqBodyKey); body && fits(*body)) {
      fields["body"] = *body;
    }
    if (auto body = c.GetAs<std::string>(webx::kResBodyKey); body && fits(*body)) {
      fields["res_body"] = *body;
    }
    fields["user_id"] = webx::GetUserID(c);

    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    entry.WithFields(fields).Infof("[http] {}-{}-{}-{}({}ms)", path, method, ip, c.StatusCode(),
                                   static_cast<int64_t>(ms));
  };
}

}  // namespace service::web::middleware
