#include "service/init/httpserver/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>

namespace service::init::httpserver {

RequestParser::RequestParser(web::engine::Request* out, std::uint32_t limit) : out_(out) {
  header_limit(limit);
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
  const std::size_t n = std::min(room_, body.size());
  if (n > 0) std::memcpy(window_ + got_, body.data(), n);
  got_ += n;
  room_ -= n;
  // Like Beast's buffer body: a full window stops the parse until the next one is given.
  if (n < body.size()) ec = boost::beast::http::error::need_buffer;
  return n;
}

}  // namespace service::init::httpserver
