// The grammar check: a second parser (Boost.JSON's, with a handler that builds nothing) that
// names the first fault of a text and its offset, for a whole text (SyntaxError) and for one
// that arrives in pieces (Checker). Why decoding needs it: see decode.cpp.
#include <boost/json/error.hpp>
#include <string>

#include "service/util/json/decode_internal.h"

namespace service::util::json::detail {

namespace {

boost::json::parse_options GrammarOptions() {
  boost::json::parse_options opt;
  opt.max_depth = DecodeState::kMaxDepth;  // the same limit as decoding
  return opt;
}

Error DepthError() {
  return Error::New(fmt::format("json: exceeded max depth of {}", DecodeState::kMaxDepth));
}

// The message of a grammar fault at `offset`; `at` is the byte there, if the text has one.
Error GrammarFault(const boost::system::error_code& ec, size_t offset, const char* at) {
  if (ec == boost::json::error::incomplete) return Error::New("unexpected end of JSON input");
  if (ec == boost::json::error::too_deep) return DepthError();
  if (at != nullptr) {
    return Error::New(
        fmt::format("invalid character {:?} at offset {}: {}", *at, offset, ec.message()));
  }
  return Error::New(fmt::format("invalid JSON at offset {}: {}", offset, ec.message()));
}

// What a fault that the grammar check does not see is reported as.
Error ParserFault(error_code code) {
  if (code == simdjson::DEPTH_ERROR) return DepthError();
  return Error::New(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

}  // namespace

bool GrammarAccepts(std::string_view text) {
  GrammarParser p(GrammarOptions());
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec;
}

Error TrailingContent(char c, size_t offset) {
  return Error::New(
      fmt::format("invalid character {:?} after top-level value at offset {}", c, offset));
}

Error SyntaxError(std::string_view data, error_code code) {
  if (code == simdjson::EMPTY) return Error::New("unexpected end of JSON input");
  GrammarParser p(GrammarOptions());
  boost::system::error_code ec;
  const size_t n = p.write_some(false, data.data(), data.size(), ec);
  if (ec) return GrammarFault(ec, n, n < data.size() ? &data[n] : nullptr);
  size_t k = n;
  while (k < data.size() && IsSpace(data[k])) ++k;
  if (k < data.size()) return TrailingContent(data[k], k);
  return ParserFault(code);
}

Checker::Checker(long long bias) : p_(GrammarOptions()), bias_(bias) {}

bool Checker::Feed(const char* data, size_t n) {
  if (settled_) return true;
  text_.append(data, n);
  if (!suspect_) {
    size_t i = 0;
    if (!done_) {
      boost::system::error_code ec;
      const size_t k = p_.write_some(true, data, n, ec);
      if (ec) {
        suspect_ = true;
      } else if (p_.done()) {
        done_ = true;
        i = k;
      } else {
        return false;
      }
    }
    // After the value only whitespace may follow.
    while (!suspect_ && i < n) suspect_ = !IsSpace(data[i++]);
    if (!suspect_) return false;
  }
  return Exact(true);
}

Error Checker::Verdict(error_code code) {
  if (!settled_ && !Exact(false)) Settle(ParserFault(code));
  return err_;
}

bool Checker::Exact(bool more) {
  GrammarParser p(GrammarOptions());
  boost::system::error_code ec;
  const size_t n = p.write_some(more, text_.data(), text_.size(), ec);
  if (ec) {
    // Where the grammar parser places a fault depends on how much text follows it (its
    // fast paths need a few dozen bytes), so a fault is placed only once that much is in.
    constexpr size_t kLookahead = 64;
    if (more && (ec == boost::json::error::incomplete || text_.size() - n < kLookahead)) {
      return false;
    }
    return Settle(GrammarFault(ec, Offset(n), n < text_.size() ? &text_[n] : nullptr));
  }
  if (!p.done()) return false;
  size_t k = n;
  while (k < text_.size() && IsSpace(text_[k])) ++k;
  if (k < text_.size()) return Settle(TrailingContent(text_[k], Offset(k)));
  return false;
}

bool Checker::Settle(Error e) {
  settled_ = true;
  err_ = std::move(e);
  std::string().swap(text_);
  return true;
}

}  // namespace service::util::json::detail
