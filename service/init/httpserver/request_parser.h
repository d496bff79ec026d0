// The parser of one request on a connection: the head into an engine::Request, the body
// into whatever window the reader gives it.
//
// Beast's own request parser keeps fields in a container that throws on a name or value of
// 64 KiB or more, and the throw would escape the I/O thread. This one keeps fields of any
// length; only the limit on the whole head (or an obsolete folded value over 4 KiB, which
// the parse itself refuses) ends a request, with a header_limit error the listener answers
// with 431.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <optional>

#include "service/web/engine/context.h"

namespace service::init::httpserver {

// Why a parsed head cannot be served as it is framed, as the answer's status: 400 for a
// Transfer-Encoding whose last coding is not chunked (the body's end would be unknown, and
// what follows could be read as the next request), chunked applied twice, any
// Transfer-Encoding in an HTTP/1.0 request, or an HTTP/1.1 request without exactly one Host;
// 501 for a coding below chunked that the listener does not implement. The connection is
// closed after that answer. nullopt when the framing is sound.
std::optional<int> FramingError(const web::engine::Request& head);

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills *out (method, target, version, headers) as the head is parsed.
  RequestParser(web::engine::Request* out, std::uint32_t limit);

  // The next body bytes go to [data, data + size); BodyBytes() tells how many came.
  void SetBodyWindow(char* data, std::size_t size) {
    window_ = data;
    room_ = size;
    got_ = 0;
  }
  std::size_t BodyBytes() const { return got_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  web::engine::Request* out_;
  bool head_done_ = false;  // trailer fields of a chunked body are not kept
  char* window_ = nullptr;
  std::size_t room_ = 0;
  std::size_t got_ = 0;
};

}  // namespace service::init::httpserver
