// What the decoder's parts share: the walk of the fast parser (decode.cpp), the grammar check
// that places faults (grammar.cpp) and the scanner behind ArrayStream (scanner.cpp). Private
// to the codec. It brings in the fast parser, so a source that includes it is compiled with
// QUORV_SIMDJSON_FLAGS (see CMakeLists.txt).
#pragma once

#include <simdjson.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/json/json.h"
#include "service/util/json/target.h"

namespace service::util::json::detail {

using simdjson::error_code;

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `text` passes the grammar check on its own.
bool GrammarAccepts(std::string_view text);

// One decode's state: the path for messages, the first value that did not fit, the nesting.
class DecodeState : public DecodePath {
 public:
  explicit DecodeState(std::string root) : DecodePath("json", std::move(root)) {}

  // Records the first value that does not fit its target; decoding goes on.
  void Mismatch(std::string_view what, const SinkOps* ops) {
    if (!err) DecodePath::Mismatch(what, ops->type_name());
  }
  // Nesting is bounded so that hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 1000;
  bool Enter() { return ++depth_ <= kMaxDepth; }
  // Sizing a list first costs a pass over its contents; done only near the top, where the
  // large lists are, it adds at most a few passes over the input whatever the nesting.
  bool ShouldCount() const { return depth_ <= 3; }
  void Leave() { --depth_; }

  // A number the grammar check refuses (an exponent too large to count) although decoding
  // takes it: a text holding one is reported by that check, should it fail to parse.
  bool grammar_refuses = false;
  void NoteNumber(std::string_view tok, bool integral) {
    if (!integral && !grammar_refuses && tok.find_first_of("eE") != std::string_view::npos &&
        !GrammarAccepts(tok)) {
      grammar_refuses = true;
    }
  }

 private:
  int depth_ = 0;
};

// Walks `data` into `root`: the parser's error code (SUCCESS when the text parses), with
// values that do not fit recorded in `st`.
error_code WalkText(std::string_view data, size_t capacity, Sink root, DecodeState& st);

// Checks text against the grammar without building anything; its faults name the offset
// and the character that messages report.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(boost::json::string_view, ec&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, ec&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, ec&) { return true; }
  bool on_double(double, boost::json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(boost::json::string_view, ec&) { return true; }
  bool on_comment(boost::json::string_view, ec&) { return true; }
};

using GrammarParser = boost::json::basic_parser<NullHandler>;

// The message of a non-space byte `c` after the top-level value, at `offset` in the text.
Error TrailingContent(char c, size_t offset);

// A readable message for text that does not parse; the fast parser's codes say little. The
// grammar check names the first fault in the text, whatever the fast parser met first.
Error SyntaxError(std::string_view data, error_code code);

// The grammar check fed piece by piece. It stands in for the check of the whole text from
// some point on: `bias` turns offsets in what it was fed into offsets in that text. The
// grammar parser may place a fault differently when its input comes in pieces (a broken
// escape split between two pieces, say), so the pieces only tell that a fault is there; the
// fault itself is then placed by one pass over all the text fed, as the whole text's check
// would place it. That text is what follows the last decoded element: little, unless the
// grammar finds no fault where the fast parser did.
class Checker {
 public:
  explicit Checker(long long bias);

  // True once the outcome is settled (a fault).
  bool Feed(const char* data, size_t n);

  // The outcome once the text has ended; `code` is what the fast parser reported.
  Error Verdict(error_code code);

  const Error& error() const { return err_; }

 private:
  // One pass over all the text fed; `more`: the text may go on.
  bool Exact(bool more);
  size_t Offset(size_t k) const { return static_cast<size_t>(bias_ + static_cast<long long>(k)); }
  bool Settle(Error e);

  GrammarParser p_;  // the cheap pass over the pieces
  long long bias_;
  std::string text_;
  bool done_ = false, suspect_ = false, settled_ = false;
  Error err_;
};

}  // namespace service::util::json::detail
