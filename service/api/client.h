// The platform client: authenticated calls to the platform's REST services, with the
// projects' access tokens read from Redis and cached until 5 seconds before they expire.
//
// Every operation takes the caller's header map and completes it in place: it adds
// "x-request-project" = "default" when missing (the project whose token is used), the
// default headers "Content-Type: application/json" and "Request-Type: service" where the
// caller set none, and "Authorization". A header map belongs to one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/api/config.h"
#include "service/api/operations.h"
#include "service/api/types.h"
#include "service/util/error.h"
#include "service/util/reader.h"

namespace service::init::redisdb {
class Client;
}

namespace service::api {

namespace redisdb = init::redisdb;

// The end of a downloaded file's data.
extern const util::Error ErrEOF;

// A response body still being received, read as every byte stream is (0 at its end); see
// MediaFileInfo.
class BodyReader : public util::Reader {
 public:
  // Ends the transfer and releases the connection.
  virtual util::Error Close() = 0;
};

// A downloaded media file whose body has not been read yet. Release it with Close or
// ReadAll; the download's time limit includes the caller's reads.
class MediaFileInfo {
 public:
  MediaFileInfo(std::string name, int64_t size, std::unique_ptr<BodyReader> reader)
      : Name(std::move(name)), Size(size), reader_(std::move(reader)) {}
  ~MediaFileInfo();
  MediaFileInfo(const MediaFileInfo&) = delete;
  MediaFileInfo& operator=(const MediaFileInfo&) = delete;

  std::string Name;  // the part of the request path after its last "/"
  int64_t Size = 0;  // Content-Length of the response, -1 when the server sent none

  // One read into buf; ErrEOF once the stream is gone or at its end.
  std::pair<size_t, util::Error> Read(char* buf, size_t n);
  // All remaining bytes, then the stream is closed and forgotten; ErrEOF when already gone.
  std::pair<std::string, util::Error> ReadAll();
  // Closes and forgets the stream; ErrEOF when already gone.
  util::Error Close();

 private:
  std::unique_ptr<BodyReader> reader_;
};

// One entry of a media library directory listing.
struct MediaFileFullInfo {
  std::string Name;
  bool IsDir = false;
  std::string Path;
  std::string FilePath;
  int64_t Size = 0;
  std::string ModTime;  // RFC 3339 date-time text as the service sends it
  std::string Category;
  std::string FileSource;
};

// The result of the verbs that hand back the response: the response (null when nothing
// was received) and the error. When the error is set the response must not be relied on.
using RespResult = std::pair<std::shared_ptr<Response>, util::Error>;

// Thread-safe: every operation may run from many request threads at once (the token cache
// keeps its own lock, and each call its own transfer). The implementation's setters are for
// set-up, before the client is shared.
class Client {
 public:
  virtual ~Client() = default;

  // The project's token: from the cache while it is valid for 5 more seconds, else from
  // the Redis hash "authToken". A missing token gives the Redis nil error, wrapped to name
  // the hash and the project.
  virtual util::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // The verbs. Get keeps a caller's "Authorization"; the others replace it with the token.
  // Get, Post, Put, Patch and Delete fail on a status outside 200..204 with the trimmed
  // body as the error text; the *Resp verbs return the response whatever its status.
  virtual util::Error Get(URL url, Header& headers, Target result) = 0;
  virtual RespResult GetResp(URL url, Header& headers, Target result) = 0;
  virtual util::Error Post(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual RespResult PostResp(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual util::Error Put(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual RespResult PutResp(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual util::Error Patch(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual RespResult PatchResp(URL url, Header& headers, const Data& data, Target result) = 0;
  virtual util::Error Delete(URL url, Header& headers, Target result) = 0;
  virtual RespResult DeleteResp(URL url, Header& headers, Target result) = 0;

  // Every named operation of the tables in operations.h (FindModelQuery, FindNodeQuery,
  // SaveNode, FindWarnQuery, UpdateExts, GetLatest, ChangeCommand, ...).
#define QUORV_API_DECLARE(shape, name, svc, path) virtual QUORV_API_SIG_##shape(name) = 0;
  QUORV_API_ALL_OPERATIONS(QUORV_API_DECLARE)
#undef QUORV_API_DECLARE

  // DELETE of every row of a table; the name may be any text, number or boolean.
  virtual util::Error DelExtAll(Header& headers, const PathText& tableName, Target result) = 0;
  // The status received (400 when the token, the exchange or the decoding failed) and the
  // error; a status outside 200..204 gives the trimmed body as the error.
  virtual std::pair<int, util::Error> FindFlowTaskById(Header& headers, const std::string& id,
                                                       Target result) = 0;

  // The driver's configuration as raw bytes; only 200 succeeds, any other status fails with
  // "请求状态:%d,响应:%s". The client's default headers replace the caller's.
  virtual util::Result<std::string> DriverConfig(Header& headers, const std::string& driverId,
                                                 const std::string& serviceId) = 0;
  // A project search authenticated with the "baseToken" token; when none is stored, 200 and
  // nothing is sent. `timeout` bounds the exchange, zero for no limit.
  virtual std::pair<int, util::Error> FindProjectQuery(Header& headers,
                                                       std::chrono::milliseconds timeout,
                                                       const Query& query, Target result) = 0;
  // The project setting, requested with no headers at all.
  virtual util::Error FindProjectSetting(Target result) = 0;
  // POST of `data` to the data source's operation `opName`, without a time limit. Any
  // status below 400 returns the response; 400 and above the trimmed body as error.
  virtual util::Result<Response> DataSourceProxy(Header& headers, const std::string& opName,
                                                 const Data& data) = 0;

  // Media library files. Downloads are streamed: the body stays unread until the caller
  // reads it. Download, upload and delete succeed on 200 alone and fail otherwise with
  // "请求状态:%d,响应:%s"; they are bounded by 60 seconds.
  virtual util::Result<std::unique_ptr<MediaFileInfo>> GetMediaFile(
      Header& headers, const std::string& filePath) = 0;
  virtual util::Result<std::unique_ptr<MediaFileInfo>> GetMediaFileByURL(
      Header& headers, const std::string& fileUrl) = 0;
  virtual util::Result<std::vector<MediaFileFullInfo>> GetAllMediaFilesInDirectory(
      Header& headers, const std::string& catalog) = 0;
  // Uploads `reader` as the multipart file part "file"; returns the stored file's "url".
  virtual util::Result<std::string> UploadMediaFile(Header& headers, const std::string& filename,
                                                    const std::string& catalog,
                                                    const std::string& action,
                                                    std::istream& reader) = 0;
  virtual util::Error DeleteMediaFile(Header& headers, const std::string& path,
                                      bool completeDelete) = 0;
};

// Builds the client on a shared Redis client; fills the config's defaults (Schema "http",
// Timeout 60). Cannot fail.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace service::api

template <>
struct service::util::json::Record<service::api::MediaFileFullInfo> {
  using T = service::api::MediaFileFullInfo;
  static constexpr auto fields =
      std::make_tuple(Field("Name", "name", &T::Name), Field("IsDir", "isDir", &T::IsDir),
                      Field("Path", "path", &T::Path), Field("FilePath", "filePath", &T::FilePath),
                      Field("Size", "size", &T::Size), Field("ModTime", "modTime", &T::ModTime),
                      Field("Category", "category", &T::Category),
                      Field("FileSource", "fileSource", &T::FileSource));
};
