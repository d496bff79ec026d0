/*
 * Turns platform operations into authenticated HTTP calls. An operation from the macro list builds
 * its URL with MakeURL and goes through a verb method into Do, which finds the project's token,
 * completes the caller's headers in place, checks the body, sends the request and applies the
 * status rule. The handwritten operations near the end differ in token, header or status rules,
 * and several of them call Send directly. Tokens come from a Redis hash and are cached per project
 * in tokens_, the state that concurrent calls share. The project must be settled before the token
 * is looked up, and the headers must be complete before the body is checked against them.
 */
#include "service/api/api.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "service/api/http.h"
#include "service/contextx/context.h"
#include "service/init/redisdb/client.h"
#include "service/metrics/metrics.h"
#include "service/util/strings/strings.h"

namespace service::api {

using util::strings::CanonicalHeaderKey;
using util::strings::Trim;

namespace {

// Key under which the project is read from and stored in the caller's map, in exactly this
// lowercase spelling.
constexpr const char* kProjectHeader = "x-request-project";
// Redis hash with one field per project; the field's value is the token as JSON.
constexpr const char* kTokenHash = "authToken";

// Whole seconds since the Unix epoch, the unit in which FindToken compares ExpiresAt. SetClock can
// put another clock in its place.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Joins type and token with one space: "Bearer" and "tok" give "Bearer tok".
std::string AuthValue(const AuthToken& t) { return t.TokenType + " " + t.AccessToken; }

// Case-blind header lookup (the wire form is canonical, so case does not matter there).
const std::string* FindHeader(const Header& headers, std::string_view name) {
  // Both sides are brought to canonical form, so a search for "Content-Type" finds a key
  // "content-type". The pointer refers into `headers` and is good only while that element stays in
  // the map.
  std::string canon = CanonicalHeaderKey(name);
  const std::string* found = nullptr;
  for (const auto& [k, v] : headers) {
    // The loop does not stop at a match: if the map holds several spellings of one header, the
    // last in iteration order is returned.
    if (CanonicalHeaderKey(k) == canon) found = &v;
  }
  return found;
}

}  // namespace

// Header names are compared case-blind here: on the wire "content-type" and "Content-Type"
// are one header, so a caller's spelling must neither duplicate nor override ours by
// accident of map order.
bool HasHeader(const Header& headers, std::string_view name) {
  return FindHeader(headers, name) != nullptr;
}

// Leaves exactly one spelling of the header. With "authorization" in the map and `name`
// "Authorization", the lowercase entry is erased and the value is stored under "Authorization". An
// entry already spelled like `name` is kept by the erase and overwritten afterwards.
void SetHeader(Header& headers, const std::string& name, std::string value) {
  std::string canon = CanonicalHeaderKey(name);
  std::erase_if(headers, [&](const auto& kv) {
    return kv.first != name && CanonicalHeaderKey(kv.first) == canon;
  });
  headers[name] = std::move(value);
}

namespace {

// The "count" header of the ext service's many-updates and many-deletes: an optional sign,
// then decimal digits.
std::pair<int64_t, util::Error> ParseCount(const Response& resp) {
  // A missing or empty header counts as zero changed records, not as an error.
  std::string text = resp.Get("count");
  if (text.empty()) return {0, {}};
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Checked before parsing because from_chars stops quietly at the first character it cannot use:
  // "12x" would otherwise count as 12. A lone sign leaves `digits` empty and fails here, and so
  // does "+-3", whose remainder "-3" is not all digits.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, util::Error::New(fmt::format("count header \"{}\": invalid syntax", text))};
  }
  // from_chars takes the minus sign but not the plus sign.
  std::string_view s = text.front() == '+' ? digits : std::string_view(text);
  int64_t v = 0;
  // The syntax is already settled, so range is the one failure left: "9223372036854775808", one
  // above the int64_t maximum, ends here.
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc::result_out_of_range) {
    return {0, util::Error::New(fmt::format("count header \"{}\": value out of range", text))};
  }
  return {v, {}};
}

}  // namespace

// Callers get the interface, while the tests build the concrete `client` to reach its clock and
// body limit.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return std::make_shared<client>(std::move(cli), std::move(cfg));
}

// The defaults are applied to cfg_, not to the parameter, which has been moved from by then. A
// Timeout of 0 means 60 seconds here, not "no limit".
client::client(std::shared_ptr<redisdb::Client> cli, Config cfg)
    : cli_(std::move(cli)), cfg_(std::move(cfg)), now_(&SystemNow) {
  if (cfg_.Schema.empty()) cfg_.Schema = "http";
  if (cfg_.Timeout == 0) cfg_.Timeout = 60;
  // Added to a caller's headers by AddDefaults where missing, but forced over them by
  // DriverConfig.
  headers_ = {{"Content-Type", "application/json"}, {"Request-Type", "service"}};
}

// Works in two stages: mu_ is held just long enough to find or create the project's entry, then
// the entry's own lock covers the expiry check and the Redis read. A second caller for the same
// project waits at that lock and then finds the token the first one stored. If a refresh fails
// while an old token is cached, the entry stays but the error is returned, not the old token.
util::Result<std::shared_ptr<const AuthToken>> client::FindToken(const std::string& project) {
  static auto& lookups = metrics::Default().Counters(
      "quorv_token_cache_requests_total",
      "Project token lookups, by result: hit (cached and fresh) or miss (read from Redis).",
      {"result"});
  // The statics are set up once, on the first lookup in the process, so all clients count into the
  // same two counters.
  static auto& hits = lookups.With({"hit"});
  static auto& misses = lookups.With({"miss"});
  // Declared before the `lookup` guard so that it is destroyed after it: the entry may have left
  // the map by then, and its mutex must be unlocked before the last reference frees it.
  std::shared_ptr<TokenEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = tokens_[project];
    if (slot == nullptr) slot = std::make_shared<TokenEntry>();
    entry = slot;
  }
  // Taken after mu_ has been released. The cleanup below takes mu_ while holding this lock, so
  // holding mu_ while waiting here could deadlock.
  std::lock_guard<std::mutex> lookup(entry->mu);
  // A token is used until five seconds before it expires, to leave time for the request itself.
  // With ExpiresAt 1005 it is a hit at 1000 (1000 >= 1000) and a miss at 1001.
  if (entry->token != nullptr && entry->token->ExpiresAt - 5 >= now_()) {
    hits.Inc();
    return entry->token;
  }
  misses.Inc();
  auto read = ReadToken(project);
  if (read.ok()) {
    // Stored and returned without an expiry check: a token that is already expired serves this one
    // call, and the next lookup reads again. Callers still holding the old token keep it alive
    // through their own shared_ptr.
    entry->token = *read;
  } else if (entry->token == nullptr) {
    // No entry stays for a project no token was ever found for, unless another lookup of it
    // waits: names made up by callers would otherwise grow the map without bound. Copies of
    // an entry are only taken under mu_, so the count is exact here.
    std::lock_guard<std::mutex> lock(mu_);
    // The entry is compared as well as the name, so only the very entry this lookup used can be
    // erased. A use count of 2 means the map and the local `entry`; a waiting lookup would make it
    // 3 and keep the entry.
    auto it = tokens_.find(project);
    if (it != tokens_.end() && it->second == entry && entry.use_count() == 2) tokens_.erase(it);
  }
  return read;
}

// Does no locking and no caching itself; FindToken calls it with the project's entry locked.
util::Result<std::shared_ptr<const AuthToken>> client::ReadToken(const std::string& project) {
  // A client without Redis can still make calls that need no token, such as FindProjectSetting.
  if (cli_ == nullptr) return util::Error::New("token查询错误: no Redis client");
  auto cmd = cli_->HGet(contextx::Context(), kTokenHash, project);
  if (const auto& err = cmd.Err(); err) {
    // The original error is wrapped, not replaced, so that callers can still test for
    // redisdb::Nil; FindProjectQuery depends on that to tell a missing token from a failing Redis.
    if (err.Is(redisdb::Nil)) {
      // Say what is missing: the field of the hash that holds the project's token.
      return util::Error::Wrap(err, "no token for project \"" + project + "\" in the Redis hash " +
                                        kTokenHash + ": " + err.Message());
    }
    return util::Error::Wrap(err, "token查询错误: " + err.Message());
  }
  auto token = std::make_shared<AuthToken>();
  if (auto err = util::json::Unmarshal(cmd.Val(), *token); err) {
    return util::Error::Wrap(err, "token解析错误: " + err.Message());
  }
  return std::shared_ptr<const AuthToken>(std::move(token));
}

// A configured Host applies to every service; without one, each service has its own default
// endpoint.
URL client::MakeURL(Service service, std::string path, const Values& query) const {
  URL u;
  u.Scheme = cfg_.Schema;
  u.Host = cfg_.Host.empty() ? std::string(DefaultEndpoint(service)) : cfg_.Host;
  u.Path = std::move(path);
  u.RawQuery = EncodeQuery(query);
  return u;
}

// Carries the escaped form of the path next to the plain one. Without RawPath, an id such as "a/b"
// could not be told from two segments; with it the id goes out as "a%2Fb".
URL client::MakeURL(Service service, IdPath path, const Values& query) const {
  URL u = MakeURL(service, std::move(path.path), query);
  u.RawPath = std::move(path.raw);
  return u;
}

// The presence test ignores case, so a caller's "content-type" keeps a second "Content-Type" from
// being added.
void client::AddDefaults(Header& headers) const {
  for (const auto& [k, v] : headers_) {
    if (!HasHeader(headers, k)) headers.emplace(k, v);
  }
}

// try_emplace leaves a project set by the caller alone. The lookup reads the value back from the
// map, so the token belongs to the project that is sent.
util::Result<std::shared_ptr<const AuthToken>> client::ProjectToken(Header& headers) {
  auto [it, inserted] = headers.try_emplace(kProjectHeader, "default");
  return FindToken(it->second);
}

util::Error CheckStatus(const Response& resp) {
  // The range ends at 204, so 205 and 206 fail although they are 2xx codes.
  if (resp.StatusCode >= 200 && resp.StatusCode <= 204) return {};
  return util::Error::New(std::string(Trim(resp.Body)));
}

// Looks at the headers as they will be sent, so it must run after AddDefaults: a structured body
// without a caller's Content-Type passes only because the JSON default is in place by then.
util::Error CheckBody(const Data& data, const Header& headers) {
  switch (data.kind()) {
    case Data::Kind::kUnsupported:
      return util::Error::New(
          "api: unsupported request body type (numbers and booleans cannot "
          "be sent as a body)");
    case Data::Kind::kJSON: {
      // An encoding failure, such as a NaN in a list, was recorded when the Data was built or
      // encoded, and is reported before the Content-Type is looked at.
      if (data.error()) return data.error();
      const std::string* ct = FindHeader(headers, "Content-Type");
      if (ct == nullptr || !IsJSONType(*ct)) {
        return util::Error::New(
            fmt::format("api: a structured request body needs a JSON Content-Type, have \"{}\"",
                        ct ? *ct : ""));
      }
      return {};
    }
    // Text, bytes and streams are not tied to a media type and pass with whatever Content-Type is
    // set.
    default:
      return {};
  }
}

RespResult client::Do(const char* method, URL url, Header& headers, const Data* data,
                      const Target& result, Auth auth, bool check, Answer answer) {
  // The token is looked up even when the caller brings an Authorization header of their own, so a
  // failed lookup ends any verb call before something is sent.
  auto token = ProjectToken(headers);
  if (!token.ok()) return {nullptr, token.error()};
  if (auth == Auth::kAddIfMissing) {
    AddDefaults(headers);
    // Just the plain Get takes this branch: a caller's own Authorization, in any spelling, wins
    // over the project token. The other verbs replace it.
    if (!HasHeader(headers, "Authorization")) headers.emplace("Authorization", AuthValue(**token));
  } else {
    SetHeader(headers, "Authorization", AuthValue(**token));
    AddDefaults(headers);
  }
  if (data != nullptr) {
    if (auto err = CheckBody(*data, headers); err) return {nullptr, err};
  }
  HttpRequest req;
  req.method = method;
  req.url = url.String();
  // Copied only now, when project, defaults and authorization are all in the map.
  req.headers = headers;
  // A borrowed pointer, null for verbs without a body; the caller's Data has to last until Send
  // returns.
  req.data = data;
  req.timeout = std::chrono::seconds(cfg_.Timeout);
  // Asks for the body bytes to be kept for callers that get the response; otherwise a list may be
  // decoded as it arrives.
  req.keep_body = answer == Answer::kResponse;
  req.max_body = max_body_;
  auto [resp, err] = Send(req, result);
  // The error is tested first, so the response is dereferenced only after a successful exchange.
  // With `check` off, a 500 is returned as an ordinary response without an error.
  if (err || !check) return {resp, err};
  return {resp, CheckStatus(*resp)};
}

// Of the pair from Do only the error is passed on; the status rule has already turned a bad status
// into one.
util::Error client::Get(URL url, Header& headers, Target result) {
  return Do("GET", std::move(url), headers, nullptr, result, Auth::kAddIfMissing, true,
            Answer::kError)
      .second;
}
RespResult client::GetResp(URL url, Header& headers, Target result) {
  return Do("GET", std::move(url), headers, nullptr, result, Auth::kReplace, false,
            Answer::kResponse);
}
util::Error client::Post(URL url, Header& headers, const Data& data, Target result) {
  return Do("POST", std::move(url), headers, &data, result, Auth::kReplace, true, Answer::kError)
      .second;
}
RespResult client::PostResp(URL url, Header& headers, const Data& data, Target result) {
  return Do("POST", std::move(url), headers, &data, result, Auth::kReplace, false,
            Answer::kResponse);
}
util::Error client::Put(URL url, Header& headers, const Data& data, Target result) {
  return Do("PUT", std::move(url), headers, &data, result, Auth::kReplace, true, Answer::kError)
      .second;
}
RespResult client::PutResp(URL url, Header& headers, const Data& data, Target result) {
  return Do("PUT", std::move(url), headers, &data, result, Auth::kReplace, false,
            Answer::kResponse);
}
util::Error client::Patch(URL url, Header& headers, const Data& data, Target result) {
  return Do("PATCH", std::move(url), headers, &data, result, Auth::kReplace, true, Answer::kError)
      .second;
}
RespResult client::PatchResp(URL url, Header& headers, const Data& data, Target result) {
  return Do("PATCH", std::move(url), headers, &data, result, Auth::kReplace, false,
            Answer::kResponse);
}
// Differs from PatchResp in the status check: a 404 is an error here, so the count operations read
// the "count" header only from a 200..204 answer.
RespResult client::patch(URL url, Header& headers, const Data& data, Target result) {
  return Do("PATCH", std::move(url), headers, &data, result, Auth::kReplace, true,
            Answer::kResponse);
}
util::Error client::Delete(URL url, Header& headers, Target result) {
  return Do("DELETE", std::move(url), headers, nullptr, result, Auth::kReplace, true,
            Answer::kError)
      .second;
}
RespResult client::DeleteResp(URL url, Header& headers, Target result) {
  return Do("DELETE", std::move(url), headers, nullptr, result, Auth::kReplace, false,
            Answer::kResponse);
}
RespResult client::delete_(URL url, Header& headers, Target result) {
  return Do("DELETE", std::move(url), headers, nullptr, result, Auth::kReplace, true,
            Answer::kResponse);
}

// The bodies of the operation shapes of operations.h. `S` is the service, `P` the path
// template; the argument names are those of the shapes' signatures.
#define QUORV_API_QUERY_OR_FAIL(q) \
  if (q.error()) return q.error()
// A query that could not be encoded returns its error before any token lookup or request. The
// macros use the parameter names of the generated signature, so renaming a parameter there breaks
// them.
#define QUORV_API_BODY_QUERY(S, P) \
  QUORV_API_QUERY_OR_FAIL(query);  \
  return Get(MakeURL(S, P, {{"query", query.json()}}), headers, result)
// FormatIdPath puts the id into the template as a single escaped segment; an id "..", for example,
// goes out as "%2E%2E" and cannot climb the path.
#define QUORV_API_BODY_GET_ID(S, P) return Get(MakeURL(S, FormatIdPath(P, {id})), headers, result)
#define QUORV_API_BODY_DEL_ID(S, P) \
  return Delete(MakeURL(S, FormatIdPath(P, {id})), headers, result)
#define QUORV_API_BODY_POST(S, P) return Post(MakeURL(S, P), headers, data, result)
#define QUORV_API_BODY_PATCH(S, P) return Patch(MakeURL(S, P), headers, data, result)
#define QUORV_API_BODY_PUT(S, P) return Put(MakeURL(S, P), headers, data, result)
#define QUORV_API_BODY_POST_ID(S, P) \
  return Post(MakeURL(S, FormatIdPath(P, {id})), headers, data, result)
#define QUORV_API_BODY_PATCH_ID(S, P) \
  return Patch(MakeURL(S, FormatIdPath(P, {id})), headers, data, result)
#define QUORV_API_BODY_PUT_ID(S, P) \
  return Put(MakeURL(S, FormatIdPath(P, {id})), headers, data, result)
// One query parameter as a braced name and value, to be placed inside a Values list; the flag is
// always sent, also when false.
#define QUORV_API_ARCHIVE \
  { "archive", archive ? "true" : "false" }
#define QUORV_API_BODY_QUERY_A(S, P) \
  QUORV_API_QUERY_OR_FAIL(query);    \
  return Get(MakeURL(S, P, {QUORV_API_ARCHIVE, {"query", query.json()}}), headers, result)
#define QUORV_API_BODY_GET_ID_A(S, P) \
  return Get(MakeURL(S, FormatIdPath(P, {id}), {QUORV_API_ARCHIVE}), headers, result)
#define QUORV_API_BODY_DEL_ID_A(S, P) \
  return Delete(MakeURL(S, FormatIdPath(P, {id}), {QUORV_API_ARCHIVE}), headers, result)
#define QUORV_API_BODY_POST_A(S, P) \
  return Post(MakeURL(S, P, {QUORV_API_ARCHIVE}), headers, data, result)
#define QUORV_API_BODY_PATCH_ID_A(S, P) \
  return Patch(MakeURL(S, FormatIdPath(P, {id}), {QUORV_API_ARCHIVE}), headers, data, result)
#define QUORV_API_BODY_PUT_ID_A(S, P) \
  return Put(MakeURL(S, FormatIdPath(P, {id}), {QUORV_API_ARCHIVE}), headers, data, result)
// In the T shapes the table name fills the template's first placeholder and the id, if there is
// one, the second, so the order in the braces must match the path.
#define QUORV_API_BODY_T_QUERY(S, P) \
  QUORV_API_QUERY_OR_FAIL(query);    \
  return Get(MakeURL(S, FormatIdPath(P, {tableName}), {{"query", query.json()}}), headers, result)
#define QUORV_API_BODY_T_GET_ID(S, P) \
  return Get(MakeURL(S, FormatIdPath(P, {tableName, id})), headers, result)
#define QUORV_API_BODY_T_DEL_ID(S, P) \
  return Delete(MakeURL(S, FormatIdPath(P, {tableName, id})), headers, result)
#define QUORV_API_BODY_T_POST(S, P) \
  return Post(MakeURL(S, FormatIdPath(P, {tableName})), headers, data, result)
#define QUORV_API_BODY_T_PATCH_ID(S, P) \
  return Patch(MakeURL(S, FormatIdPath(P, {tableName, id})), headers, data, result)
#define QUORV_API_BODY_T_PUT_ID(S, P) \
  return Put(MakeURL(S, FormatIdPath(P, {tableName, id})), headers, data, result)
// The query selects the records and travels in the URL; the changes travel in the body.
#define QUORV_API_BODY_T_QUERY_PATCH(S, P)                                                         \
  QUORV_API_QUERY_OR_FAIL(query);                                                                  \
  return Patch(MakeURL(S, FormatIdPath(P, {tableName}), {{"query", query.json()}}), headers, data, \
               result)
#define QUORV_API_BODY_T_QUERY_DEL(S, P)                                                      \
  QUORV_API_QUERY_OR_FAIL(query);                                                             \
  return Delete(MakeURL(S, FormatIdPath(P, {tableName}), {{"query", query.json()}}), headers, \
                result)
// Returns a pair, so it cannot use QUORV_API_QUERY_OR_FAIL, which returns a bare error. It calls
// patch, not Patch, because it needs the response's header; each failure before ParseCount gives a
// count of 0.
#define QUORV_API_BODY_T_QUERY_PATCH_COUNT(S, P)                                                \
  if (query.error()) return {0, query.error()};                                                 \
  auto [resp, err] = patch(MakeURL(S, FormatIdPath(P, {tableName}), {{"query", query.json()}}), \
                           headers, data, result);                                              \
  if (err) return {0, err};                                                                     \
  return ParseCount(*resp)
#define QUORV_API_BODY_T_QUERY_DEL_COUNT(S, P)                                                    \
  if (query.error()) return {0, query.error()};                                                   \
  auto [resp, err] = delete_(MakeURL(S, FormatIdPath(P, {tableName}), {{"query", query.json()}}), \
                             headers, result);                                                    \
  if (err) return {0, err};                                                                       \
  return ParseCount(*resp)

// Joins the signature and body macros of the same shape, so a new shape needs both QUORV_API_SIG_
// and QUORV_API_BODY_ under its name. The scope object is created first and lives until the
// operation returns, which covers early query errors too.
#define QUORV_API_DEFINE(shape, name, svc, path) \
  QUORV_API_SIG_##shape(client::name) {          \
    OperationScope operation(#name);             \
    QUORV_API_BODY_##shape(Service::svc, path);  \
  }
// The same list declares the overrides in the class, so an operation added there gets its
// declaration and definition together.
QUORV_API_ALL_OPERATIONS(QUORV_API_DEFINE)
#undef QUORV_API_DEFINE

util::Error client::DelExtAll(Header& headers, const PathText& tableName, Target result) {
  OperationScope operation("DelExtAll");
  return Delete(MakeURL(Service::kExt, FormatIdPath("ext/ext/%s", {tableName.str()})), headers,
                result);
}

// Gives the caller the status next to the error, which is why it calls Do without the check and
// applies CheckStatus itself. A 404 with body " gone " becomes {404, "gone"}; an exchange that
// fails without a usable answer is reported as 400.
std::pair<int, util::Error> client::FindFlowTaskById(Header& headers, const std::string& id,
                                                     Target result) {
  OperationScope operation("FindFlowTaskById");
  URL url = MakeURL(Service::kFlow, FormatIdPath("flow/flowTask/%s", {id}));
  auto [resp, err] =
      Do("GET", std::move(url), headers, nullptr, result, Auth::kReplace, false, Answer::kError);
  if (err) return {400, err};
  return {resp->StatusCode, CheckStatus(*resp)};
}

util::Result<std::string> client::DriverConfig(Header& headers, const std::string& driverId,
                                               const std::string& serviceId) {
  OperationScope operation("DriverConfig");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  // Unlike AddDefaults this overwrites: a caller's "content-type: text/plain" is replaced by the
  // JSON default.
  for (const auto& [k, v] : headers_) SetHeader(headers, k, v);
  SetHeader(headers, "Authorization", AuthValue(**token));
  HttpRequest req;
  req.method = "GET";
  req.url =
      MakeURL(Service::kDriver, FormatIdPath("driver/driver/%s/%s/config", {driverId, serviceId}))
          .String();
  req.headers = headers;
  req.timeout = std::chrono::seconds(cfg_.Timeout);
  // The empty target leaves the body undecoded, since the configuration is returned as raw text.
  auto [resp, err] = Send(req, Target());
  if (err) return err;
  // Stricter than CheckStatus: even a 204 is an error here.
  if (resp->StatusCode != 200) {
    return util::Error::New(fmt::format("请求状态:{},响应:{}", resp->StatusCode, Trim(resp->Body)));
  }
  return std::move(resp->Body);
}

std::pair<int, util::Error> client::FindProjectQuery(Header& headers,
                                                     std::chrono::milliseconds timeout,
                                                     const Query& query, Target result) {
  OperationScope operation("FindProjectQuery");
  if (query.error()) return {400, query.error()};
  URL url = MakeURL(Service::kSpm, "spm/project", {{"query", query.json()}});
  // The token is the one stored under the fixed name "baseToken", whatever project the headers
  // name. Neither the project header nor the defaults are added to the map on this path.
  auto token = FindToken("baseToken");
  if (!token.ok()) {
    // A missing base token counts as success without data: nothing is sent and `result` stays as
    // the caller passed it. Other lookup failures are reported as 400.
    if (token.error().Is(redisdb::Nil)) return {200, {}};
    return {400, token.error()};
  }
  SetHeader(headers, "Authorization", AuthValue(**token));
  HttpRequest req;
  req.method = "GET";
  req.url = url.String();
  req.headers = headers;
  // The caller's limit in milliseconds applies here instead of the configured Timeout.
  req.timeout = timeout;
  auto [resp, err] = Send(req, result);
  // A failed exchange is reported as 500, whereas errors found before sending give 400.
  if (err) return {500, err};
  // Only 200 succeeds; a 201 comes back as {201, error} with the trimmed body as its text.
  if (resp->StatusCode == 200) return {200, {}};
  return {resp->StatusCode, util::Error::New(std::string(Trim(resp->Body)))};
}

// Sends no token and no default headers, so it needs neither a project nor Redis.
util::Error client::FindProjectSetting(Target result) {
  OperationScope operation("FindProjectSetting");
  HttpRequest req;
  req.method = "GET";
  req.url = MakeURL(Service::kSpm, "spm/setting").String();
  req.timeout = std::chrono::seconds(cfg_.Timeout);
  auto [resp, err] = Send(req, result);
  if (err) return err;
  return CheckStatus(*resp);
}

util::Result<Response> client::DataSourceProxy(Header& headers, const std::string& opName,
                                               const Data& data) {
  OperationScope operation("DataSourceProxy");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  SetHeader(headers, "Authorization", AuthValue(**token));
  AddDefaults(headers);
  // Comes after AddDefaults for the same reason as in Do, and before the request is built, so an
  // unsuitable body sends nothing.
  if (auto err = CheckBody(data, headers); err) return err;
  HttpRequest req;
  req.method = "POST";
  req.url = MakeURL(Service::kDataSource, FormatIdPath("/ds/p/%s", {opName})).String();
  req.headers = headers;
  req.data = &data;
  auto [resp, err] = Send(req, Target());
  if (err) return err;
  // Only 400 and above fail: a 205 or an unfollowed 302 is handed back as a response for the
  // caller to judge, where CheckStatus would refuse both.
  if (resp->StatusCode >= 400) return util::Error::New(std::string(Trim(resp->Body)));
  return std::move(*resp);
}

}  // namespace service::api
