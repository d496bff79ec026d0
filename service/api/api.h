// The record behind Client: the Redis client holding the platform's tokens, the default
// headers, the configuration and the token cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/api/client.h"
#include "service/api/http.h"
#include "service/api/url.h"

namespace service::api {

class client : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg);

  // The client's lock. It guards the token cache's map only: FindToken takes it to find a
  // project's entry, and holds that entry's own lock for the whole lookup, so a project's
  // token is read from Redis once at a time while other projects' lookups, cached or not,
  // go on.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // How many projects the token cache holds an entry for.
  std::size_t CachedProjects() {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_.size();
  }

  // Replaces the clock FindToken compares expiries with (seconds since the Unix epoch).
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }
  // The largest success body a call reads into memory (kMaxBufferedBodyBytes unless set);
  // a longer one fails the call. List answers decoded as they arrive are not bounded by it.
  void SetMaxBodyBytes(std::size_t n) { max_body_ = n; }
  const Config& cfg() const { return cfg_; }
  const Header& default_headers() const { return headers_; }

  util::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  util::Error Get(URL url, Header& headers, Target result) override;
  RespResult GetResp(URL url, Header& headers, Target result) override;
  util::Error Post(URL url, Header& headers, const Data& data, Target result) override;
  RespResult PostResp(URL url, Header& headers, const Data& data, Target result) override;
  util::Error Put(URL url, Header& headers, const Data& data, Target result) override;
  RespResult PutResp(URL url, Header& headers, const Data& data, Target result) override;
  util::Error Patch(URL url, Header& headers, const Data& data, Target result) override;
  RespResult PatchResp(URL url, Header& headers, const Data& data, Target result) override;
  util::Error Delete(URL url, Header& headers, Target result) override;
  RespResult DeleteResp(URL url, Header& headers, Target result) override;
  // PATCH and DELETE with the status check that also hand back the response (its "count"
  // header). `delete` is a keyword, hence the underscore.
  RespResult patch(URL url, Header& headers, const Data& data, Target result);
  RespResult delete_(URL url, Header& headers, Target result);

#define QUORV_API_OVERRIDE(shape, name, svc, path) QUORV_API_SIG_##shape(name) override;
  QUORV_API_ALL_OPERATIONS(QUORV_API_OVERRIDE)
#undef QUORV_API_OVERRIDE

  util::Error DelExtAll(Header& headers, const PathText& tableName, Target result) override;
  std::pair<int, util::Error> FindFlowTaskById(Header& headers, const std::string& id,
                                               Target result) override;
  util::Result<std::string> DriverConfig(Header& headers, const std::string& driverId,
                                         const std::string& serviceId) override;
  std::pair<int, util::Error> FindProjectQuery(Header& headers, std::chrono::milliseconds timeout,
                                               const Query& query, Target result) override;
  util::Error FindProjectSetting(Target result) override;
  util::Result<Response> DataSourceProxy(Header& headers, const std::string& opName,
                                         const Data& data) override;

  util::Result<std::unique_ptr<MediaFileInfo>> GetMediaFile(Header& headers,
                                                            const std::string& filePath) override;
  util::Result<std::unique_ptr<MediaFileInfo>> GetMediaFileByURL(
      Header& headers, const std::string& fileUrl) override;
  util::Result<std::vector<MediaFileFullInfo>> GetAllMediaFilesInDirectory(
      Header& headers, const std::string& catalog) override;
  util::Result<std::string> UploadMediaFile(Header& headers, const std::string& filename,
                                            const std::string& catalog, const std::string& action,
                                            std::istream& reader) override;
  util::Error DeleteMediaFile(Header& headers, const std::string& path,
                              bool completeDelete) override;

  // The URL of `path` at `service` (the configured Host, or the service's default).
  URL MakeURL(Service service, std::string path, const Values& query = {}) const;
  URL MakeURL(Service service, IdPath path, const Values& query = {}) const;

 private:
  enum class Auth { kAddIfMissing, kReplace };
  // What the call hands back: only the error (the body is decoded as it arrives when it
  // can be), or also the response as received, body bytes included.
  enum class Answer { kError, kResponse };
  // One verb call: project, token, headers, exchange, decoding and (when `check`) the
  // status rule.
  RespResult Do(const char* method, URL url, Header& headers, const Data* data,
                const Target& result, Auth auth, bool check, Answer answer);
  // Project of `headers` ("default" stored when missing) and its token.
  util::Result<std::shared_ptr<const AuthToken>> ProjectToken(Header& headers);
  // Adds each default header whose name `headers` lacks.
  void AddDefaults(Header& headers) const;

  std::mutex mu_;
  std::shared_ptr<redisdb::Client> cli_;
  Header headers_;
  Config cfg_;
  std::atomic<std::size_t> max_body_{kMaxBufferedBodyBytes};
  // One project's cache entry; `mu` is held for the whole of a lookup of that project.
  struct TokenEntry {
    std::mutex mu;
    std::shared_ptr<const AuthToken> token;  // null until a lookup succeeded
  };
  util::Result<std::shared_ptr<const AuthToken>> ReadToken(const std::string& project);

  std::map<std::string, std::shared_ptr<TokenEntry>> tokens_;  // guarded by mu_
  std::function<int64_t()> now_;
};

// The status rule of the checked verbs: 200..204 succeed, anything else fails with the
// trimmed body as the error text.
util::Error CheckStatus(const Response& resp);

// Case-blind presence of a header name in a header map.
bool HasHeader(const Header& headers, std::string_view name);
// Sets `name`, dropping other spellings of the same header.
void SetHeader(Header& headers, const std::string& name, std::string value);

// Checks a body against the request's Content-Type before anything is sent.
util::Error CheckBody(const Data& data, const Header& headers);

}  // namespace service::api
