// Media library files: streamed downloads, directory listing, multipart upload, delete.
#include <fmt/format.h>

#include "service/api/api.h"
#include "service/api/http.h"
#include "service/api/sniff.h"
#include "service/util/strings/strings.h"

namespace service::api {

using util::strings::Trim;

// Marks both the end of the data and a reader that is already gone; Read, ReadAll and Close return
// it, and callers compare with Is.
const util::Error ErrEOF = util::Error::New("EOF");

namespace {
constexpr std::chrono::seconds kMediaTimeout{60};
constexpr size_t kSniffBytes = 512;
constexpr size_t kErrorBodyBytes = 1024;

// A map as "%+v" prints it: map[k1:v1 k2:v2], keys ascending.
std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The body goes in as given: a failed download passes it untrimmed, while upload and delete trim
// it first.
util::Error StatusError(int status, std::string_view body) {
  return util::Error::New(fmt::format("请求状态:{},响应:{}", status, body));
}
}  // namespace

// A reader still present here was never closed: ReadAll and Close reset reader_, so it is not
// closed a second time.
MediaFileInfo::~MediaFileInfo() {
  if (reader_) static_cast<void>(reader_->Close());  // nobody to tell
}

// Data and the end never arrive together. With a 4-byte buffer, "hello" can give 4 bytes, 1 byte,
// then 0 with ErrEOF. The reader is kept at the end, so a later Close still returns the reader's
// own result.
std::pair<size_t, util::Error> MediaFileInfo::Read(char* buf, size_t n) {
  if (!reader_) return {0, ErrEOF};
  auto got = reader_->Read(buf, n);
  if (!got.ok()) return {0, got.error()};
  if (*got == 0) return {0, ErrEOF};
  return {*got, {}};
}

// Drains what is left and releases the reader. A normal end gives an empty error, not ErrEOF; a
// failed read gives the bytes gathered so far beside its error. A second call finds no reader and
// returns ErrEOF.
std::pair<std::string, util::Error> MediaFileInfo::ReadAll() {
  if (!reader_) return {std::string(), ErrEOF};
  std::string out;
  util::Error err;
  char buf[64 * 1024];
  for (;;) {
    auto got = reader_->Read(buf, sizeof buf);
    if (!got.ok()) err = got.error();
    if (!got.ok() || *got == 0) break;
    out.append(buf, *got);
  }
  static_cast<void>(reader_->Close());  // what was read, and how it ended, is the result
  reader_.reset();
  return {std::move(out), err};
}

util::Error MediaFileInfo::Close() {
  if (!reader_) return ErrEOF;
  auto err = reader_->Close();
  reader_.reset();
  return err;
}

util::Result<std::unique_ptr<MediaFileInfo>> client::GetMediaFile(Header& headers,
                                                                  const std::string& filePath) {
  OperationScope operation("GetMediaFile");
  // An existing project is kept, and a missing one is written into the caller's map, even when the
  // empty path is refused next. The value also becomes the first segment after mediaLibrary in the
  // path.
  auto [it, inserted] = headers.try_emplace("x-request-project", "default");
  if (filePath.empty()) return util::Error::New("api: the media file path is empty");
  std::string_view rest = filePath;
  // The template already has a slash, so one is taken off: "/images/a.png" ends as
  // "p1/images/a.png", while "//images/a.png" keeps its second slash.
  if (rest.front() == '/') rest.remove_prefix(1);
  return GetMediaFileByURL(headers,
                           FormatPath("/core/fileServer/mediaLibrary/%s/%s", {it->second, rest}));
}

util::Result<std::unique_ptr<MediaFileInfo>> client::GetMediaFileByURL(Header& headers,
                                                                       const std::string& fileUrl) {
  OperationScope operation("GetMediaFileByURL");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  SetHeader(headers, "Authorization", token.value()->TokenType + " " + token.value()->AccessToken);
  AddDefaults(headers);

  HttpRequest req;
  req.method = "GET";
  req.url = MakeURL(Service::kCore, fileUrl).String();
  req.headers = headers;
  req.timeout = kMediaTimeout;
  auto opened = Open(req);
  if (!opened.ok()) return opened.error();
  Stream s = std::move(opened).value();
  if (s.response.StatusCode != 200) {
    std::string msg;
    char buf[kErrorBodyBytes];
    // A read may return less than asked, so the loop asks for the remainder: after 1000 bytes it
    // requests 24. A failed read ends the loop and the message keeps what came.
    while (msg.size() < kErrorBodyBytes) {
      auto got = s.body->Read(buf, kErrorBodyBytes - msg.size());
      if (!got.ok() || *got == 0) break;
      msg.append(buf, *got);
    }
    static_cast<void>(s.body->Close());  // the status is the error to report
    return StatusError(s.response.StatusCode, msg);
  }
  // The name is what follows the last slash, so "dir/" gives an empty name and is accepted.
  auto slash = fileUrl.rfind('/');
  if (slash == std::string::npos) {
    static_cast<void>(s.body->Close());  // the path is the error to report
    return util::Error::New(fmt::format("无法从文件路径[{}]中解析出名件名称", fileUrl));
  }
  // -1 stands for an unknown size: the header is absent or is not a number that fits.
  int64_t size = -1;
  if (std::string cl = s.response.Get("Content-Length"); !cl.empty()) {
    try {
      size = std::stoll(cl);
    } catch (const std::exception&) {
      size = -1;
    }
  }
  // Ownership of the open body passes to the result, which closes it in ReadAll, Close or its
  // destructor.
  return std::make_unique<MediaFileInfo>(fileUrl.substr(slash + 1), size, std::move(s.body));
}

util::Result<std::vector<MediaFileFullInfo>> client::GetAllMediaFilesInDirectory(
    Header& headers, const std::string& catalog) {
  OperationScope operation("GetAllMediaFilesInDirectory");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  SetHeader(headers, "Authorization", token.value()->TokenType + " " + token.value()->AccessToken);
  AddDefaults(headers);
  Values q;
  if (auto c = Trim(catalog); !c.empty()) q["catalog"] = std::string(c);
  std::vector<MediaFileFullInfo> list;
  if (auto err = Get(MakeURL(Service::kCore, "/core/mediaLibrary", q), headers, &list); err) {
    return err;
  }
  return list;
}

util::Result<std::string> client::UploadMediaFile(Header& headers, const std::string& filename,
                                                  const std::string& catalog,
                                                  const std::string& action, std::istream& reader) {
  OperationScope operation("UploadMediaFile");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  SetHeader(headers, "Authorization", token.value()->TokenType + " " + token.value()->AccessToken);
  AddDefaults(headers);

  MultipartFile file;
  file.filename = filename;
  file.head.resize(kSniffBytes);
  reader.read(file.head.data(), kSniffBytes);
  // A file shorter than 512 bytes sets eof and fail but not bad, so only bad means a read error;
  // gcount below then cuts the buffer to the real length.
  if (reader.bad()) return util::Error::New("api: cannot read the file to upload");
  file.head.resize(static_cast<size_t>(reader.gcount()));
  file.content_type = DetectContentType(file.head);
  // Set only when the stream has not hit its end. It borrows the caller's stream, which must stay
  // alive through Send.
  if (!reader.eof()) file.rest = &reader;

  HttpRequest req;
  req.method = "POST";
  req.url = MakeURL(Service::kCore, "/core/mediaLibrary/upload",
                    {{"catalog", catalog}, {"action", action}})
                .String();
  req.headers = headers;
  req.multipart = &file;
  req.timeout = kMediaTimeout;
  std::map<std::string, std::string> result;
  auto [resp, err] = Send(req, &result);
  if (err) return err;
  // Send reports a refused status through resp, not err, so the status needs its own check.
  if (resp->StatusCode != 200) return StatusError(resp->StatusCode, Trim(resp->Body));
  if (auto it = result.find("url"); it != result.end()) return it->second;
  return util::Error::New(fmt::format("响应结果中未找到 url 信息, {}", FormatMap(result)));
}

util::Error client::DeleteMediaFile(Header& headers, const std::string& path, bool completeDelete) {
  OperationScope operation("DeleteMediaFile");
  auto token = ProjectToken(headers);
  if (!token.ok()) return token.error();
  SetHeader(headers, "Authorization", token.value()->TokenType + " " + token.value()->AccessToken);
  AddDefaults(headers);
  HttpRequest req;
  req.method = "DELETE";
  req.url = MakeURL(Service::kCore, "/core/mediaLibrary",
                    {{"path", path}, {"completeDelete", completeDelete ? "true" : "false"}})
                .String();
  req.headers = headers;
  req.timeout = kMediaTimeout;
  std::map<std::string, std::string> result;
  auto [resp, err] = Send(req, &result);
  if (err) return err;
  // Only 200 counts as deleted; a 204 with an empty body is returned as an error.
  if (resp->StatusCode != 200) return StatusError(resp->StatusCode, Trim(resp->Body));
  return {};
}

}  // namespace service::api
