/*
 * Writes one log line for each request that is not skipped. Request fields are gathered before the
 * rest of the chain runs; status, size, answer body and user id come after it. Bodies are taken
 * from values stored in the context, so the middleware that stores kReqBodyKey has to run earlier
 * in the chain for the request body to be picked up.
 */
#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "service/config/config.h"
#include "service/logger/logger.h"
#include "service/util/strings/strings.h"
#include "service/web/middleware/middleware.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

constexpr const char* kMask = "******";

// Header fields whose values are credentials: logged only as the mask.
bool Secret(std::string_view canonical_name) {
  return canonical_name == "Authorization" || canonical_name == "Proxy-Authorization" ||
         canonical_name == "Cookie" || canonical_name == "Set-Cookie";
}

// The request headers as "map[Name:[v1 v2] ...]", names canonical and sorted, credentials
// masked. Built from one sorted list, as it runs for every request.
std::string HeaderText(const engine::Headers& h) {
  const auto& fields = h.fields();
  // Values are pointed to, not copied, so h must stay unchanged until the text is built.
  std::vector<std::pair<std::string, const std::string*>> sorted;
  sorted.reserve(fields.size());
  // Five for "map[" and the closing "]", then four per field for a space, ":[" and "]". Only an
  // estimate: "Accept: a" reserves 16 and uses 15, while a mask longer than its value may need
  // more.
  size_t size = 5;
  for (const auto& [k, v] : fields) {
    sorted.emplace_back(util::strings::CanonicalHeaderKey(k), &v);
    size += k.size() + v.size() + 4;
  }
  // Stable: the values of one name keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(size);
  out += "map[";
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string& key = sorted[i].first;
    // Sorting put equal names side by side, so the neighbours tell where a group opens and closes:
    // A=1, B=2, A=3 gives "map[A:[1 3] B:[2]]".
    const bool first_of_name = i == 0 || sorted[i - 1].first != key;
    const bool last_of_name = i + 1 == sorted.size() || sorted[i + 1].first != key;
    if (first_of_name) {
      if (i) out += ' ';
      out += key;
      out += ":[";
    } else {
      out += ' ';
    }
    out += Secret(key) ? std::string_view(kMask) : std::string_view(*sorted[i].second);
    if (last_of_name) out += ']';
  }
  return out + "]";
}

std::string MediaType(std::string ct) {
  ct = ct.substr(0, ct.find(';'));
  return util::strings::ToLower(util::strings::Trim(ct));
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
      // A body over the limit is left out whole, not cut. With a limit of 100, the 101 bytes
      // CopyBodyMiddleware keeps of a longer unrouted body fail here; a limit of 0 admits only
      // empty bodies.
      return static_cast<int64_t>(s.size()) <= max_len;
    };
    if ((method == "POST" || method == "PUT") &&
        MediaType(c.GetHeader("Content-Type")) != "multipart/form-data") {
      auto body = c.GetAs<std::shared_ptr<const std::string>>(webx::kReqBodyKey);
      if (body && *body && fits(**body)) fields["body"] = **body;
    }

    c.Next();

    fields["res_status"] = static_cast<int64_t>(c.StatusCode());
    fields["res_length"] = c.Size();
    if (auto body = c.GetAs<std::string>(webx::kLoggerReqBodyKey); body && fits(*body)) {
      // Replaces the body captured before the chain ran, whatever the method, so a handler can
      // supply its own text for the log.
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
