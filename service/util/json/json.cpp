#include "service/util/json/json.h"
#include "service/util/json/number.h"
#include "service/util/json/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstdlib>
#include <istream>

namespace service::util::json {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

namespace detail {

// ---------------------------------------------------------------------------------------
// Decoding

namespace sj = simdjson::ondemand;
using simdjson::error_code;

#define QJ_TRY(expr)                     \
  do {                                   \
    if (auto e_ = (expr); e_) return e_; \
  } while (false)

namespace {
bool GrammarAccepts(std::string_view text);
}  // namespace

class DecodeState {
 public:
  explicit DecodeState(std::string root) : root_(std::move(root)) {}

  // Records the first value that does not fit its target; decoding goes on.
  void Mismatch(std::string_view what, const SinkOps* ops) {
    if (err) return;
    std::string where;
    if (path_.empty()) {
      where = "value";
    } else {
      where = "field " + (root_.empty() ? std::string() : root_ + ".");
      for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) where += '.';
        where.append(path_[i]);
      }
    }
    err = Error::New(
        fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, ops->type_name()));
  }
  // Nesting is bounded so that hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 1000;
  bool Enter() { return ++depth_ <= kMaxDepth; }
  // Sizing a list first costs a pass over its contents; done only near the top, where the
  // large lists are, it adds at most a few passes over the input whatever the nesting.
  bool ShouldCount() const { return depth_ <= 3; }
  void Leave() { --depth_; }

  void Push(std::string_view key) { path_.push_back(key); }
  void Pop() { path_.pop_back(); }

  Error err;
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
  std::string root_;
  std::vector<std::string_view> path_;
  int depth_ = 0;
};

// Enters one level of nesting for the rest of the scope.
class DepthGuard {
 public:
  explicit DepthGuard(DecodeState& st) : st_(st), ok_(st.Enter()) {}
  ~DepthGuard() { st_.Leave(); }
  bool ok() const { return ok_; }

 private:
  DecodeState& st_;
  bool ok_;
};

bool ValidNumber(std::string_view t, bool* integral) {
  size_t i = 0;
  const size_t n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  *integral = true;
  if (i < n && t[i] == '.') {
    *integral = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    *integral = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A scalar read from its token is left unconsumed, and the parser later skips it by counting
// brackets, which would let `"a":1:[2]}` pass inside an object. So inside a container such a
// scalar must be followed by a comma or the container's end.
template <typename V>
error_code CheckFollows(V& v) {
  if constexpr (std::is_same_v<V, sj::value>) {
    const std::string_view raw = v.raw_json_token();  // runs up to the next token
    const char next = raw.data()[raw.size()];
    if (next != ',' && next != '}' && next != ']') return simdjson::TAPE_ERROR;
  }
  return simdjson::SUCCESS;
}

template <typename V>
error_code NumberToken(V& v, std::string_view* tok, bool* integral) {
  std::string_view raw = TrimRight(v.raw_json_token());
  if (!ValidNumber(raw, integral)) return simdjson::NUMBER_ERROR;
  QJ_TRY(CheckFollows(v));
  *tok = raw;
  return simdjson::SUCCESS;
}

template <typename V>
error_code BuildDom(V& v, Value& out, DecodeState& st);

template <typename V>
error_code BuildDom(V& v, Value& out, DecodeState& st) {
  sj::json_type t;
  QJ_TRY(v.type().get(t));
  switch (t) {
    case sj::json_type::null: {
      bool is_null = false;
      QJ_TRY(v.is_null().get(is_null));
      if (!is_null) return simdjson::N_ATOM_ERROR;
      out = nullptr;
      return simdjson::SUCCESS;
    }
    case sj::json_type::boolean: {
      bool b = false;
      QJ_TRY(v.get_bool().get(b));
      out = b;
      return simdjson::SUCCESS;
    }
    case sj::json_type::number: {
      std::string_view tok;
      bool integral = false;
      QJ_TRY(NumberToken(v, &tok, &integral));
      st.NoteNumber(tok, integral);
      if (integral) {
        int64_t i = 0;
        auto r = std::from_chars(tok.data(), tok.data() + tok.size(), i);
        if (r.ec == std::errc() && i == 0 && tok[0] == '-') {
          out = -0.0;  // keeps its sign, so "-0" reads back as it was written
          return simdjson::SUCCESS;
        }
        if (r.ec == std::errc()) {
          out = i;
          return simdjson::SUCCESS;
        }
        uint64_t u = 0;
        r = std::from_chars(tok.data(), tok.data() + tok.size(), u);
        if (r.ec == std::errc()) {
          out = u;
          return simdjson::SUCCESS;
        }
      }
      double d = 0;
      if (!ParseDouble(tok, &d)) {
        static constexpr SinkOps kNumberOps = {.accepts = 0,
                                               .type_name = [] { return std::string("float64"); }};
        st.Mismatch("number " + std::string(tok), &kNumberOps);
        out = nullptr;
        return simdjson::SUCCESS;
      }
      out = d;
      return simdjson::SUCCESS;
    }
    case sj::json_type::string: {
      std::string_view s;
      QJ_TRY(v.get_string().get(s));
      out = boost::json::string(s);
      return simdjson::SUCCESS;
    }
    case sj::json_type::array: {
      DepthGuard guard(st);
      if (!guard.ok()) return simdjson::DEPTH_ERROR;
      sj::array a;
      QJ_TRY(v.get_array().get(a));
      auto& arr = out.emplace_array();
      if (st.ShouldCount()) {
        size_t n = 0;
        QJ_TRY(a.count_elements().get(n));
        arr.reserve(n);
      }
      for (auto el : a) {
        sj::value ev;
        QJ_TRY(el.get(ev));
        QJ_TRY(BuildDom(ev, arr.emplace_back(nullptr), st));
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::object: {
      DepthGuard guard(st);
      if (!guard.ok()) return simdjson::DEPTH_ERROR;
      sj::object o;
      QJ_TRY(v.get_object().get(o));
      auto& obj = out.emplace_object();
      if (st.ShouldCount()) {
        size_t n = 0;
        QJ_TRY(o.count_fields().get(n));
        obj.reserve(n);
      }
      for (auto field : o) {
        std::string_view key;
        QJ_TRY(field.unescaped_key().get(key));
        sj::value fv;
        QJ_TRY(field.value().get(fv));
        Value child;
        QJ_TRY(BuildDom(fv, child, st));
        obj.insert_or_assign(key, std::move(child));  // the last of duplicate keys wins
      }
      return simdjson::SUCCESS;
    }
  }
  return simdjson::TAPE_ERROR;
}

bool ValidJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  boost::json::parse(text, ec, {}, opt);
  return !ec;
}

template <typename V>
error_code RawText(V& v, sj::json_type t, std::string_view* out) {
  if (t == sj::json_type::array) {
    sj::array a;
    QJ_TRY(v.get_array().get(a));
    QJ_TRY(a.raw_json().get(*out));
  } else if (t == sj::json_type::object) {
    sj::object o;
    QJ_TRY(v.get_object().get(o));
    QJ_TRY(o.raw_json().get(*out));
  } else {
    *out = TrimRight(v.raw_json_token());
    QJ_TRY(CheckFollows(v));
  }
  // Skipped containers are only bracket-matched; make sure the kept text is real JSON.
  if (!ValidJson(*out)) return simdjson::TAPE_ERROR;
  return simdjson::SUCCESS;
}

const char* KindName(sj::json_type t) {
  switch (t) {
    case sj::json_type::array:
      return "array";
    case sj::json_type::object:
      return "object";
    case sj::json_type::number:
      return "number";
    case sj::json_type::string:
      return "string";
    case sj::json_type::boolean:
      return "bool";
    case sj::json_type::null:
      return "null";
  }
  return "value";
}

unsigned KindBit(sj::json_type t) {
  switch (t) {
    case sj::json_type::array:
      return kArray;
    case sj::json_type::object:
      return kObject;
    case sj::json_type::number:
      return kNumber;
    case sj::json_type::string:
      return kString;
    case sj::json_type::boolean:
      return kBool;
    case sj::json_type::null:
      return kNull;
  }
  return 0;
}

// Walks one value into `s`; a null sink checks the value and drops it.
template <typename V>
error_code Walk(V& v, Sink s, DecodeState& st) {
  sj::json_type t;
  QJ_TRY(v.type().get(t));
  if (t == sj::json_type::null) {
    bool is_null = false;
    QJ_TRY(v.is_null().get(is_null));
    if (!is_null) return simdjson::N_ATOM_ERROR;
    if (s.ops != nullptr) {
      if (s.ops->null != nullptr) {
        s.ops->null(s.obj);
      } else if (s.ops->dom != nullptr) {
        s.ops->dom(s.obj, Value());
      } else if (s.ops->raw != nullptr) {
        s.ops->raw(s.obj, "null");
      }
    }
    return simdjson::SUCCESS;
  }
  while (s.ops != nullptr && s.ops->unwrap != nullptr) s = s.ops->unwrap(s.obj);
  if (s.ops != nullptr) {
    if (s.ops->dom != nullptr) {
      Value val;
      QJ_TRY(BuildDom(v, val, st));
      s.ops->dom(s.obj, std::move(val));
      return simdjson::SUCCESS;
    }
    if (s.ops->raw != nullptr) {
      std::string_view text;
      QJ_TRY(RawText(v, t, &text));
      s.ops->raw(s.obj, text);
      return simdjson::SUCCESS;
    }
    if ((s.ops->accepts & KindBit(t)) == 0) {
      st.Mismatch(KindName(t), s.ops);
      s = Sink{};
    }
  }
  switch (t) {
    case sj::json_type::boolean: {
      bool b = false;
      QJ_TRY(v.get_bool().get(b));
      if (s.ops != nullptr) s.ops->boolean(s.obj, b);
      return simdjson::SUCCESS;
    }
    case sj::json_type::number: {
      std::string_view tok;
      bool integral = false;
      QJ_TRY(NumberToken(v, &tok, &integral));
      st.NoteNumber(tok, integral);
      if (s.ops != nullptr && !s.ops->number(s.obj, tok, integral)) {
        st.Mismatch("number " + std::string(tok), s.ops);
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::string: {
      std::string_view str;
      QJ_TRY(v.get_string().get(str));
      if (s.ops != nullptr) s.ops->string(s.obj, str);
      return simdjson::SUCCESS;
    }
    case sj::json_type::array: {
      DepthGuard guard(st);
      if (!guard.ok()) return simdjson::DEPTH_ERROR;
      sj::array a;
      QJ_TRY(v.get_array().get(a));
      if (s.ops != nullptr) {
        s.ops->array_begin(s.obj);
        if (s.ops->reserve != nullptr && st.ShouldCount()) {
          // One pass over the parsed structure is far cheaper than regrowing a large list.
          size_t n = 0;
          QJ_TRY(a.count_elements().get(n));
          s.ops->reserve(s.obj, n);
        }
      }
      for (auto el : a) {
        sj::value ev;
        QJ_TRY(el.get(ev));
        const Sink child = s.ops != nullptr ? s.ops->element(s.obj) : Sink{};
        QJ_TRY(Walk(ev, child, st));
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::object: {
      DepthGuard guard(st);
      if (!guard.ok()) return simdjson::DEPTH_ERROR;
      sj::object o;
      QJ_TRY(v.get_object().get(o));
      if (s.ops != nullptr) s.ops->object_begin(s.obj);
      for (auto field : o) {
        std::string_view key;
        QJ_TRY(field.unescaped_key().get(key));
        sj::value fv;
        QJ_TRY(field.value().get(fv));
        std::string_view name;
        const Sink child = s.ops != nullptr ? s.ops->member(s.obj, key, &name) : Sink{};
        if (!name.empty()) st.Push(name);
        const error_code e = Walk(fv, child, st);
        if (!name.empty()) st.Pop();
        QJ_TRY(e);
      }
      return simdjson::SUCCESS;
    }
    default:
      return simdjson::TAPE_ERROR;
  }
}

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

boost::json::parse_options GrammarOptions() {
  boost::json::parse_options opt;
  opt.max_depth = DecodeState::kMaxDepth;  // the same limit as decoding
  return opt;
}

bool GrammarAccepts(std::string_view text) {
  GrammarParser p(GrammarOptions());
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  return !ec;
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

Error TrailingContent(char c, size_t offset) {
  return Error::New(
      fmt::format("invalid character {:?} after top-level value at offset {}", c, offset));
}

// What a fault that the grammar check does not see is reported as.
Error ParserFault(error_code code) {
  if (code == simdjson::DEPTH_ERROR) return DepthError();
  return Error::New(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A readable message for text that does not parse; the fast parser's codes say little. The
// grammar check names the first fault in the text, whatever the fast parser met first.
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

}  // namespace

namespace {

// Walks `data` into `root`: the parser's error code (SUCCESS when the text parses), with
// values that do not fit recorded in `st`.
error_code WalkText(std::string_view data, size_t capacity, Sink root, DecodeState& st) {
  // Small documents reuse one parser per thread; a large one gets its own so that its
  // buffers are released afterwards.
  constexpr size_t kReuseLimit = 1 << 20;
  thread_local sj::parser shared;
  std::unique_ptr<sj::parser> own;
  sj::parser* parser = &shared;
  if (data.size() > kReuseLimit) {
    own = std::make_unique<sj::parser>();
    parser = own.get();
  }
  simdjson::padded_string copy;
  simdjson::padded_string_view buf;
  if (capacity >= data.size() + simdjson::SIMDJSON_PADDING) {
    buf = simdjson::padded_string_view(data.data(), data.size(), capacity);
  } else {
    copy = simdjson::padded_string(data);
    buf = copy;
  }
  sj::document doc;
  error_code e = parser->iterate(buf).get(doc);
  if (e == simdjson::UTF8_ERROR) {
    // Text from other systems may carry stray bytes; like the encoder, read each byte that
    // starts no valid sequence as U+FFFD instead of refusing the whole document.
    std::string fixed;
    fixed.reserve(data.size() + data.size() / 8 + simdjson::SIMDJSON_PADDING);
    for (size_t i = 0; i < data.size();) {
      const size_t n = Utf8Len(data, i);
      if (n == 0) {
        fixed += "\xEF\xBF\xBD";
        ++i;
      } else {
        fixed.append(data.data() + i, n);
        i += n;
      }
    }
    fixed.reserve(fixed.size() + simdjson::SIMDJSON_PADDING);
    return WalkText(fixed, fixed.capacity(), root, st);
  }
  if (!e) e = Walk(doc, root, st);
  if (!e) {
    // Anything after the top-level value is an error. A number is read from its token
    // without moving past it, so it is judged by where its token ends; otherwise the
    // location is out of bounds at the end.
    sj::json_type t{};
    std::string_view tok;
    if (doc.type().get(t) == simdjson::SUCCESS && t == sj::json_type::number &&
        doc.raw_json_token().get(tok) == simdjson::SUCCESS) {
      if (tok.data() + tok.size() != buf.data() + buf.size()) e = simdjson::TRAILING_CONTENT;
    } else if (const char* rest = nullptr; doc.current_location().get(rest) == simdjson::SUCCESS) {
      e = simdjson::TRAILING_CONTENT;
    }
  }
  return e;
}

}  // namespace

Error Decode(std::string_view data, size_t capacity, Sink root, std::string root_name,
             bool* invalid) {
  DecodeState st(std::move(root_name));
  if (const error_code e = WalkText(data, capacity, root, st); e) {
    if (invalid != nullptr) *invalid = true;
    return SyntaxError(data, e);
  }
  return st.err;
}

bool StartsArray(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsSpace(data[i])) ++i;
  return i < data.size() && data[i] == '[';
}

// ---------------------------------------------------------------------------------------
// Arrays as they arrive

// The grammar check fed piece by piece. It stands in for the check of the whole text from
// some point on: `bias` turns offsets in what it was fed into offsets in that text. The
// grammar parser may place a fault differently when its input comes in pieces (a broken
// escape split between two pieces, say), so the pieces only tell that a fault is there; the
// fault itself is then placed by one pass over all the text fed, as the whole text's check
// would place it. That text is what follows the last decoded element: little, unless the
// grammar finds no fault where the fast parser did.
class Checker {
 public:
  explicit Checker(long long bias) : p_(GrammarOptions()), bias_(bias) {}

  // True once the outcome is settled (a fault).
  bool Feed(const char* data, size_t n) {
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

  // The outcome once the text has ended; `code` is what the fast parser reported.
  Error Verdict(error_code code) {
    if (!settled_ && !Exact(false)) Settle(ParserFault(code));
    return err_;
  }

  const Error& error() const { return err_; }

 private:
  // One pass over all the text fed; `more`: the text may go on.
  bool Exact(bool more) {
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
  size_t Offset(size_t k) const { return static_cast<size_t>(bias_ + static_cast<long long>(k)); }
  bool Settle(Error e) {
    settled_ = true;
    err_ = std::move(e);
    std::string().swap(text_);
    return true;
  }

  GrammarParser p_;  // the cheap pass over the pieces
  long long bias_;
  std::string text_;
  bool done_ = false, suspect_ = false, settled_ = false;
  Error err_;
};

namespace {

// Byte classes of the scanner.
enum : unsigned char { kPlain = 0, kQuote, kBackslash, kOpen, kClose, kComma, kSpace };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  t[','] = kComma;
  t[' '] = t['\t'] = t['\n'] = t['\r'] = kSpace;
  return t;
}
constexpr auto kClass = MakeClasses();

inline unsigned char ClassOf(char c) { return kClass[static_cast<unsigned char>(c)]; }

constexpr std::string_view kFirstPrefix = "[";
constexpr std::string_view kLaterPrefix = "[0,";

}  // namespace

ArrayScanner::ArrayScanner(ListOps ops, void* list, size_t expected_bytes)
    : ops_(ops), list_(list), expected_(expected_bytes) {}

ArrayScanner::~ArrayScanner() = default;

void ArrayScanner::Settle(Error err) {
  phase_ = Phase::kSettled;
  err_ = std::move(err);
  checker_.reset();
  std::string().swap(buf_);
  std::string().swap(text_);
}

void ArrayScanner::TrailingFault(char c, size_t offset) {
  if (early_) return Settle(early_);
  if (checker_) {  // an earlier fault, not placed yet
    phase_ = Phase::kChecking;
    return;
  }
  Settle(TrailingContent(c, offset));
}

// From the first element not yet decoded on, the text is checked with the grammar to name
// its first fault, reading on if it lies further than what has arrived.
void ArrayScanner::StartChecking() {
  if (early_) return Settle(early_);
  if (checker_) {  // already checking from an earlier element, whose fault comes first
    phase_ = Phase::kChecking;
    std::string().swap(buf_);
    return;
  }
  const std::string_view prefix = region_first_ ? kFirstPrefix : kLaterPrefix;
  checker_ = std::make_unique<Checker>(static_cast<long long>(region_) -
                                       static_cast<long long>(prefix.size()));
  if (checker_->Feed(prefix.data(), prefix.size()) ||
      checker_->Feed(buf_.data() + 1, buf_.size() - 1)) {
    return Settle(checker_->error());
  }
  phase_ = Phase::kChecking;
  std::string().swap(buf_);
}

// The positions, among the 16 bytes at p, of the bytes the scanner acts on: quotes,
// backslashes, brackets and commas. Everything else is skipped without a look.
inline uint32_t Interesting(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));  // "[" as "{", "]" as "}"
  const __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')),
                   _mm_or_si128(_mm_cmpeq_epi8(lower, _mm_set1_epi8('{')),
                                _mm_cmpeq_epi8(lower, _mm_set1_epi8('}')))));
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
#else
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) {
    const unsigned char k = ClassOf(p[i]);
    if (k != kPlain && k != kSpace) m |= 1u << i;
  }
  return m;
#endif
}

// Follows the text from buf_[from] on. Reads up to 15 bytes past the end of buf_, within its
// capacity (Feed keeps the parser's padding there), and ignores them.
void ArrayScanner::Scan(size_t from) {
  const char* const base = buf_.data();
  const char* p = base + from;
  const char* const end = base + buf_.size();
  while (p < end) {
    switch (phase_) {
      case Phase::kFirst:
      case Phase::kNext: {
        const unsigned char k = ClassOf(*p);
        if (k == kSpace) {
          ++p;
          continue;
        }
        if (k == kComma || (k == kClose && (*p == '}' || phase_ == Phase::kNext))) {
          fault_ = true;  // a missing element
          return;
        }
        if (k == kClose) {  // "[]"
          run_end_ = static_cast<size_t>(p - base);
          phase_ = Phase::kAfter;
          ++p;
          continue;
        }
        phase_ = Phase::kElement;
        continue;
      }
      case Phase::kElement: {
        bool left = false;  // the element ended
        while (!left && p < end) {
          const size_t avail = static_cast<size_t>(end - p);
          const size_t width = avail < 16 ? avail : 16;
          uint32_t mask = Interesting(p);
          if (width < 16) mask &= (1u << width) - 1;
          if (escape_) {  // the byte after a backslash at the end of the last block
            escape_ = false;
            mask &= ~1u;
          }
          while (mask != 0) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
            mask &= mask - 1;
            const char c = p[i];
            if (in_string_) {
              if (c == '"') {
                in_string_ = false;
              } else if (c == '\\') {
                if (i + 1 < width) {
                  mask &= ~(1u << (i + 1));
                } else {
                  escape_ = true;
                }
              }
              continue;  // brackets and commas inside strings are text
            }
            if (c == '"') {
              in_string_ = true;
            } else if (c == '[' || c == '{') {
              ++depth_;
            } else if (c == ']' || c == '}') {
              if (depth_ > 0) {
                --depth_;
                continue;
              }
              if (c == '}') {
                fault_ = true;  // closes what was not opened
                return;
              }
              run_end_ = static_cast<size_t>(p + i - base);
              phase_ = Phase::kAfter;
              p += i + 1;
              left = true;
              break;
            } else if (c == ',' && depth_ == 0) {
              run_end_ = static_cast<size_t>(p + i - base);
              phase_ = Phase::kNext;
              p += i + 1;
              left = true;
              break;
            }
          }
          if (!left) p += width;
        }
        continue;
      }
      case Phase::kAfter:
        if (!IsSpace(*p)) {
          fault_ = true;
          return;
        }
        ++p;
        continue;
      default:
        return;
    }
  }
}

// Decodes the complete elements of the region, buf_[1, run_end_), as one bracketed run.
void ArrayScanner::DecodeRun() {
  const size_t len = run_end_ + 1;
  const char saved = buf_[run_end_];
  buf_[run_end_] = ']';
  bool stray = !simdjson::validate_utf8(buf_.data() + 1, run_end_ - 1);
  const size_t before = ops_.size(list_);
  DecodeState st("");
  const error_code e =
      WalkText(std::string_view(buf_.data(), len), buf_.capacity(), ops_.append, st);
  buf_[run_end_] = saved;
  if (e) {
    code_ = e;
    StartChecking();
    return;
  }
  if (st.err && !mismatch_) mismatch_ = st.err;
  if ((stray || st.grammar_refuses) && !early_ && !checker_) {
    // The run decodes (stray bytes read as U+FFFD, say), but the whole text's grammar check
    // stops in it: should a fault follow, that is the one reported. It is placed from here
    // on, with the bytes that follow.
    const std::string_view prefix = region_first_ ? kFirstPrefix : kLaterPrefix;
    checker_ = std::make_unique<Checker>(static_cast<long long>(region_) -
                                         static_cast<long long>(prefix.size()));
    if (checker_->Feed(prefix.data(), prefix.size()) ||
        checker_->Feed(buf_.data() + 1, buf_.size() - 1)) {
      early_ = checker_->error();
      checker_.reset();
    }
  }
  if (!sized_ && expected_ > 0) {
    // Size the list once from the first run's element length; the slack is address space
    // that is never touched unless the elements arrive.
    sized_ = true;
    const size_t n = ops_.size(list_) - before;
    if (n > 0 && expected_ > region_ + run_end_) {
      const double per = static_cast<double>(run_end_) / static_cast<double>(n);
      const auto est = static_cast<size_t>(static_cast<double>(expected_) / per * 1.125) + 16;
      if (est > ops_.size(list_)) ops_.reserve(list_, est);
    }
  }
  buf_.erase(1, run_end_);
  region_ += run_end_;
  region_first_ = false;
  run_end_ = 0;
}

Error ArrayScanner::Feed(std::string_view chunk) {
  const size_t at = received_;
  received_ += chunk.size();
  switch (phase_) {
    case Phase::kSettled:
      return err_;
    case Phase::kWhole:
      text_.append(chunk);
      return {};
    case Phase::kChecking:
      if (checker_->Feed(chunk.data(), chunk.size())) Settle(checker_->error());
      return err_;
    case Phase::kAfter:
      FeedEarly(chunk);
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (!IsSpace(chunk[i])) {
          TrailingFault(chunk[i], at + i);
          break;
        }
      }
      return err_;
    case Phase::kStart: {
      size_t i = 0;
      while (i < chunk.size() && IsSpace(chunk[i])) ++i;
      if (i == chunk.size()) {
        text_.append(chunk);
        return {};
      }
      if (chunk[i] != '[') {
        phase_ = Phase::kWhole;
        text_.append(chunk);
        return {};
      }
      std::string().swap(text_);
      phase_ = Phase::kFirst;
      region_ = at + i + 1;
      buf_.reserve(chunk.size() - i + simdjson::SIMDJSON_PADDING);
      buf_ = "[";
      chunk.remove_prefix(i + 1);
      break;
    }
    default:
      FeedEarly(chunk);
      break;
  }
  const size_t from = buf_.size();
  buf_.reserve(from + chunk.size() + simdjson::SIMDJSON_PADDING);
  buf_.append(chunk);
  Scan(from);
  if (fault_) {
    code_ = simdjson::TAPE_ERROR;
    StartChecking();
    return err_;
  }
  if (run_end_ > 0) DecodeRun();
  if (phase_ == Phase::kAfter) std::string().swap(buf_);
  // A long run of bytes was held for one element; give the room back.
  if (buf_.capacity() > (size_t{4} << 20) && buf_.size() < buf_.capacity() / 4) {
    buf_.shrink_to_fit();
  }
  return err_;
}

void ArrayScanner::FeedEarly(std::string_view chunk) {
  if (checker_ && checker_->Feed(chunk.data(), chunk.size())) {
    early_ = checker_->error();
    checker_.reset();
  }
}

Error ArrayScanner::Finish() {
  switch (phase_) {
    case Phase::kSettled:
    case Phase::kWhole:
      return err_;
    case Phase::kStart:
      phase_ = Phase::kWhole;  // only whitespace: reported as the whole text would be
      return {};
    case Phase::kAfter:
      return mismatch_;
    case Phase::kChecking:
      Settle(checker_->Verdict(static_cast<error_code>(code_)));
      return err_;
    default:
      // The array never closed.
      code_ = simdjson::TAPE_ERROR;
      StartChecking();
      if (phase_ == Phase::kChecking) {
        Settle(checker_->Verdict(static_cast<error_code>(code_)));
      }
      return err_;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Streams

Result<std::string> Decoder::NextValueText() {
  std::streambuf* sb = in_->rdbuf();
  using Tr = std::char_traits<char>;
  auto ws = [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  int c = sb->sgetc();
  while (c != Tr::eof() && ws(c)) c = sb->snextc();
  if (c == Tr::eof()) {
    in_->setstate(std::ios::eofbit);
    return ErrEOF();
  }
  std::string text;
  int depth = 0;
  bool in_string = false;
  bool scalar = c != '{' && c != '[';
  bool quoted = c == '"';
  for (;;) {
    c = sb->sgetc();
    if (c == Tr::eof()) {
      in_->setstate(std::ios::eofbit);
      if (scalar && !quoted) break;  // a number or literal may end at the end of input
      return Error::New("unexpected EOF");
    }
    const char ch = Tr::to_char_type(c);
    if (in_string) {
      text.push_back(ch);
      sb->sbumpc();
      if (ch == '\\') {
        c = sb->sgetc();
        if (c == Tr::eof()) continue;
        text.push_back(Tr::to_char_type(c));
        sb->sbumpc();
      } else if (ch == '"') {
        in_string = false;
        if (scalar) break;
      }
      continue;
    }
    if (scalar && !quoted &&
        (ws(c) || ch == '{' || ch == '[' || ch == '"' || ch == ',' || ch == ']' || ch == '}')) {
      if (text.empty()) {  // a stray delimiter: hand it to the parser to report
        text.push_back(ch);
        sb->sbumpc();
      }
      break;
    }
    text.push_back(ch);
    sb->sbumpc();
    if (ch == '"') {
      in_string = true;
    } else if (!scalar && (ch == '{' || ch == '[')) {
      ++depth;
    } else if (!scalar && (ch == '}' || ch == ']')) {
      if (--depth == 0) break;
    }
  }
  return text;
}

}  // namespace service::util::json
