/*
 * Builds the status line and header block of an answer by appending to one string the caller owns.
 * WriteResponseHead fixes the order: status line, date, the handler's fields, then the fields the
 * listener decides itself. Its return value tells the caller whether to send the body after these
 * bytes. The date comes from a text cached per thread, which needs no lock and is copied into the
 * output at once.
 */
#include "service/init/httpserver/response_head.h"

#include <time.h>

#include <boost/beast/http/status.hpp>
#include <cstring>

#include "service/util/strings/strings.h"

namespace service::init::httpserver {

namespace {

using util::strings::EqualFold;

// Framing fields are the listener's business, not the handler's.
bool Framing(const std::string& name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
         EqualFold(name, "Transfer-Encoding");
}

void Field(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

}  // namespace

std::string_view HttpDate() {
  static constexpr char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // No ordinary clock reading equals -1, so a thread's first call fills the text.
  thread_local time_t cached = -1;
  thread_local char text[30];  // "Thu, 17 Dec 2026 10:04:05 GMT" and a NUL
  const time_t now = ::time(nullptr);
  if (now != cached) {
    cached = now;
    tm t{};
    ::gmtime_r(&now, &t);
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    std::memcpy(text, kDays[t.tm_wday], 3);
    text[3] = ',';
    text[4] = ' ';
    two(text + 5, t.tm_mday);
    text[7] = ' ';
    std::memcpy(text + 8, kMonths[t.tm_mon], 3);
    text[11] = ' ';
    const int year = t.tm_year + 1900;
    // The year goes in as two pairs: 2026 gives 20 here and 26 below.
    two(text + 12, year / 100 % 100);
    two(text + 14, year % 100);
    text[16] = ' ';
    two(text + 17, t.tm_hour);
    text[19] = ':';
    two(text + 20, t.tm_min);
    text[22] = ':';
    two(text + 23, t.tm_sec);
    std::memcpy(text + 25, " GMT", 4);
    text[29] = '\0';
  }
  return {text, 29};
}

bool WriteResponseHead(const web::engine::Response& res, int version, bool head, bool closing,
                       std::string* out) {
  out->clear();
  const unsigned code = static_cast<unsigned>(res.status);
  // Numbers are split into digits, so version 11 gives "1.1" and status 404 gives "404"; a status
  // of 1000 or more would not come out as digits. There is no NUL, so sizeof is the exact length.
  char line[13] = {'H',
                   'T',
                   'T',
                   'P',
                   '/',
                   static_cast<char>('0' + version / 10),
                   '.',
                   static_cast<char>('0' + version % 10),
                   ' ',
                   static_cast<char>('0' + code / 100),
                   static_cast<char>('0' + (code / 10) % 10),
                   static_cast<char>('0' + code % 10),
                   ' '};
  out->append(line, sizeof line);
  out->append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code)));
  out->append("\r\n");
  if (!res.headers.Has("Date")) Field(out, "Date", HttpDate());

  const auto& fields = res.headers.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (Framing(name)) continue;
    bool seen = false;
    // For Set-Cookie, Vary, set-cookie, the first pass writes fields 0 and 2, the second writes 1,
    // and the third finds field 0 here and skips.
    for (size_t j = 0; j < i && !seen; ++j) seen = EqualFold(fields[j].first, name);
    if (seen) continue;  // written with the first field of its name
    Field(out, name, fields[i].second);
    for (size_t k = i + 1; k < fields.size(); ++k) {
      if (EqualFold(fields[k].first, name)) Field(out, fields[k].first, fields[k].second);
    }
  }

  const int64_t size = res.BodySize();
  // Only the size counts here, so a HEAD answer or a 304 whose body is set gets the type too.
  if (size > 0 && !res.headers.Has("Content-Type")) {
    Field(out, "Content-Type", "text/plain; charset=utf-8");
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so only a departure from the
  // default is written.
  if (version >= 11 && closing) Field(out, "Connection", "close");
  if (version < 11 && !closing) Field(out, "Connection", "keep-alive");

  const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  bool with_body = false;
  if (head) {
    // The loop above dropped this field; for HEAD it comes back as declared, since the length of
    // the body at hand may differ.
    std::string declared = res.headers.Get("Content-Length");
    if (!declared.empty()) Field(out, "Content-Length", declared);
  } else if (!no_body) {
    Field(out, "Content-Length", std::to_string(size));
    with_body = size > 0;
  }
  out->append("\r\n");
  return with_body;
}

}  // namespace service::init::httpserver
