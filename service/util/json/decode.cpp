// Decoding: the walk of the fast parser (simdjson, on demand) into the sinks of json_impl.h or
// into a DOM, Decode, and the stream Decoder's split of its input into values.
//
// Why a second parser. Text is also checked by a grammar parser (Boost.JSON's, grammar.cpp),
// because the fast parser alone cannot judge it the way messages must:
//  - its error codes say little and name no place, while a fault is reported as the first
//    fault in the text, with the byte there and its offset, whatever the fast parser met
//    first;
//  - on demand it checks only what the walk reads. A container that is skipped is only
//    bracket-matched, so text kept raw may not be JSON at all; and a scalar read from its
//    token is skipped the same way, which would let `"a":1:[2]}` pass inside an object (the
//    walk itself refuses that one: CheckFollows).
// When it runs:
//  - Decode: only once the fast walk has failed. SyntaxError checks the whole text and names
//    its first fault, or what trails the value; the fast parser's own code is reported only
//    when the grammar finds nothing. A text that parses is not parsed again, except for:
//  - a value kept as raw text (RawText), which is parsed whole (ValidJson);
//  - a number with an exponent, which is checked on its own (GrammarAccepts in NoteNumber)
//    until one is refused: the grammar refuses exponents too large to count, which decoding
//    takes.
//  - ArrayStream (scanner.cpp): a Checker is fed the text from the first element not decoded
//    once a run fails to parse, the scanner meets a fault or the array never closes; and
//    from a decoded run that held stray bytes (invalid UTF-8, read as U+FFFD) or a number the
//    grammar refuses. Both are faults to the grammar only, so should the text fail later, the
//    whole text's check would name them first.
#include <simdjson.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <istream>
#include <memory>

#include "service/util/json/decode_internal.h"
#include "service/util/json/json.h"
#include "service/util/json/number.h"
#include "service/util/json/utf8.h"

namespace service::util::json {

namespace detail {

namespace sj = simdjson::ondemand;

#define QJ_TRY(expr)                     \
  do {                                   \
    if (auto e_ = (expr); e_) return e_; \
  } while (false)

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
}  // namespace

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

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Streams

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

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
