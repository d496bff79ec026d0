/*
 * Collects one HTTP request from Beast's parsing callbacks and judges whether the finished head is
 * framed unambiguously. The head callbacks copy method, target, version and fields into the
 * caller's Request; the body callback copies into the window set last, so a window must be set
 * before each body read. FramingError keeps no state and reads only that Request, so it is called
 * once the head is complete.
 */
#include "service/init/httpserver/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string_view>

#include "service/util/strings/strings.h"

namespace service::init::httpserver {

std::optional<int> FramingError(const web::engine::Request& head) {
  namespace strings = util::strings;
  if (head.version >= 11 && head.headers.Values("Host").size() != 1) return 400;
  // The codings of every Transfer-Encoding field, in order; parameters and blanks aside.
  std::vector<std::string> codings;
  for (const std::string& field : head.headers.Values("Transfer-Encoding")) {
    std::string_view rest = field;
    // An item without text is dropped: "gzip;q=1, , Chunked" yields "gzip" and "chunked".
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = strings::Trim(item.substr(0, item.find(';')), " \t");
      if (!item.empty()) codings.push_back(strings::ToLower(item));
    }
  }
  if (codings.empty()) {
    return head.headers.Has("Transfer-Encoding") ? std::optional<int>(400) : std::nullopt;
  }
  if (head.version < 11 || codings.back() != "chunked") return 400;
  // Checked before the count below, so "chunked, chunked" gets 400 while "gzip, chunked" gets 501.
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;
  }
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

RequestParser::RequestParser(web::engine::Request* out, std::uint32_t limit) : out_(out) {
  header_limit(limit);
  // Beast's default cap on request bodies would otherwise apply.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  out_->method.assign(method.data(), method.size());
  out_->target.assign(target.data(), target.size());
  out_->version = version;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code&) {
  if (head_done_) return;
  out_->headers.Add({name.data(), name.size()}, {value.data(), value.size()});
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // With room for 10 and 25 bytes offered, 10 are copied and reported as consumed; the other 15
  // wait for the next window.
  const std::size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(window_ + got_, body.data(), n);
  got_ += n;
  room_ -= n;
  // Like Beast's buffer body: a full window stops the parse until the next one is given.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace service::init::httpserver
