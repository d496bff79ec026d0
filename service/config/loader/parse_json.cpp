/*
 * Turns a JSON text into a Tree with a stream parser capped at 64 levels of nesting; on failure,
 * the byte count consumed becomes the line and column in the message.
 */
#include <boost/json/stream_parser.hpp>

#include "service/config/loader/parse.h"

namespace service::config::loader {

namespace {

// 1-based line and column of byte `offset` in `text`.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

}  // namespace

util::Result<Tree> ParseJSON(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  // write() accepts only blanks after the value.
  size_t used = p.write(text.data(), text.size(), ec);
  // A cut-off text such as {"a": 1 passes write() without an error, so only finish() rejects it;
  // `used` is then the full length and the reported place is the end.
  if (!ec) p.finish(ec);
  if (ec) {
    auto [line, col] = LineColumn(text, used);
    return util::Error::New(fmt::format("json: {} at line {}, column {}", ec.message(), line, col));
  }
  boost::json::value v = p.release();
  if (!v.is_object()) {
    return util::Error::New("json: the top level must be an object of keys");
  }
  return std::move(v.get_object());
}

}  // namespace service::config::loader
