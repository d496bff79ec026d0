// HCL and tfvars files: attributes "key = value" and blocks "name [label ...] { ... }" (a
// block is a section; each label nests one more level; repeated blocks merge). Values:
// "strings" with escapes, <<EOF heredocs (the closing marker may be indented; <<- strips the
// indentation), numbers, true, false,
// null, [lists] and { key = value } objects. Comments: #, // and /* */.
#include <cctype>
#include <charconv>
#include <cmath>

#include "service/config/loader/parse.h"
#include "service/config/loader/text_util.h"
#include "service/util/strings/escapes.h"

namespace service::config::loader {

namespace {

// A string's one-letter escapes; \u and \U take code points, anything else is refused.
constexpr util::strings::LetterEscapes kEscapes("\nn\rr\tt\"\"\\\\");

namespace json = boost::json;

// Limits the recursion of Body and Value, so that deeply nested input ends in an error and not in
// an exhausted stack. A block or a list costs one level, an object value two: one for Value and
// one for its Body.
constexpr int kMaxDepth = 64;

// Bytes from 0x80 up count as letters, so a UTF-8 key is taken whole without being decoded. Digits
// are left out because a value starting with one goes to Number.
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// A dot is part of the name here: "a.b = 1" stores one key "a.b" and makes no section.
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Deep-merges `from` into `into`: sections merge, anything else is replaced.
void Merge(Tree& into, Tree&& from) {
  for (auto& kv : from) {
    auto it = into.find(kv.key());
    // Only two sections are combined: {x: 1, y: 2} with {y: 3} becomes {x: 1, y: 3}. If either
    // side is a scalar or a list, the later value takes the place whole.
    if (it != into.end() && it->value().is_object() && kv.value().is_object()) {
      Merge(it->value().get_object(), std::move(kv.value().get_object()));
    } else {
      into[kv.key()] = std::move(kv.value());
    }
  }
}

// Recursive descent over the text in one pass, with pos_ as the only moving state. Each reading
// method expects pos_ on the first character of its item and on success leaves it just behind; on
// failure pos_ stays where the message should point. The parser only views the text, which must
// outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  util::Result<Tree> Run() {
    Tree tree;
    if (auto err = Body(tree, /*closing=*/'\0', 0)) return err;
    return tree;
  }

 private:
  util::Error Fail(const std::string& what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return util::Error::New(fmt::format("hcl: line {}, column {}: {}", line, col, what));
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' at the end lets callers compare a character without a bounds check; AtEnd tells the
  // end from a zero byte in the text.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  // Skips blanks and comments; newlines too when `newlines`. Fails on an open /* comment.
  util::Error Skip(bool newlines) {
    while (!AtEnd()) {
      char c = s_[pos_];
      // A carriage return is skipped even when newlines are not, so CRLF files end their items at
      // the '\n' just like others.
      if (IsBlank(c) || c == '\r' || (newlines && c == '\n')) {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!AtEnd() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("comment is not closed");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Items up to `closing` ('}' for a block or object, '\0' for the file).
  util::Error Body(Tree& out, char closing, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    for (;;) {
      if (auto err = Skip(true)) return err;
      if (AtEnd()) {
        if (closing == '\0') return {};
        return Fail("expected '}' before the end of the file");
      }
      // At file level a stray '}' is not taken here; it reaches Key and fails as "expected a key".
      if (closing != '\0' && Peek() == closing) {
        ++pos_;
        return {};
      }
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      std::string key;
      if (auto err = Key(key)) return err;
      // Newlines are not skipped, so a key and its '=' or '{' must stand on the same line.
      if (auto err = Skip(false)) return err;
      if (Peek() == '=' || Peek() == ':') {
        ++pos_;
        if (auto err = Skip(false)) return err;
        json::value v;
        if (auto err = Value(v, depth + 1)) return err;
        // An object value merges like a repeated block: "a = {x = 1}" followed by "a { y = 2 }"
        // keeps both x and y. Any other value replaces what the key held, even a section.
        if (v.is_object()) {
          Tree t;
          t[key] = std::move(v);
          Merge(out, std::move(t));
        } else {
          out[key] = std::move(v);
        }
        // An item ends at a newline, a comma, the closing brace or the end of the file.
        if (auto err = Skip(false)) return err;
        if (!AtEnd() && Peek() != '\n' && Peek() != ',' && Peek() != closing) {
          return Fail("expected a new line after the value");
        }
        continue;
      }
      // A block: labels, then a body.
      std::vector<std::string> path{key};
      // For service "http" "web" { ... } the path becomes service, http, web. Labels may be quoted
      // or bare, and each counts towards the depth limit because it adds a level to the tree.
      while (Peek() != '{') {
        if (AtEnd() || Peek() == '\n') return Fail("expected '=' or '{' after \"" + key + "\"");
        std::string label;
        if (auto err = Key(label)) return err;
        path.push_back(std::move(label));
        if (depth + static_cast<int>(path.size()) > kMaxDepth) return Fail("too many block labels");
        if (auto err = Skip(false)) return err;
      }
      ++pos_;
      Tree body;
      if (auto err = Body(body, '}', depth + 1)) return err;
      json::value v = std::move(body);
      // Wraps from the innermost label outwards and stops before index 0, which is the block's own
      // name. With three parts, web is wrapped first and then http.
      for (size_t i = path.size(); i-- > 1;) {
        Tree wrap;
        wrap[path[i]] = std::move(v);
        v = std::move(wrap);
      }
      Tree t;
      t[path[0]] = std::move(v);
      // Merging keeps blocks with the same name but different labels side by side. No newline is
      // demanded after the closing brace, unlike after an attribute.
      Merge(out, std::move(t));
    }
  }

  util::Error Key(std::string& out) {
    // A quoted key may hold characters a bare one cannot, such as blanks. String appends, so `out`
    // must come in empty.
    if (Peek() == '"') return String(out);
    if (!IsIdentStart(Peek())) return Fail("expected a key");
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }

  util::Error String(std::string& out) {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      char c = s_[pos_++];
      if (c == '"') return {};
      if (c == '\n') return Fail("string is not closed on its line");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character of the text has nothing to escape and ends in the "not
      // closed" error.
      if (AtEnd()) break;
      char e = s_[pos_++];
      uint32_t cp;
      if (auto b = kEscapes.ByteOf(e)) {
        out += *b;
        continue;
      }
      switch (e) {
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          if (!ParseHex(s_.substr(pos_), digits, cp) || !AppendUTF8(cp, out)) {
            return Fail("malformed unicode escape");
          }
          pos_ += digits;
          break;
        }
        default:
          return Fail(std::string("unknown escape \\") + e);
      }
    }
    return Fail("string is not closed");
  }

  util::Error Heredoc(std::string& out) {
    const size_t open = pos_;
    pos_ += 2;  // "<<"
    bool indented = Peek() == '-';
    if (indented) ++pos_;
    size_t start = pos_;
    while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
    std::string_view marker = s_.substr(start, pos_ - start);
    if (marker.empty()) return Fail("heredoc needs a marker after <<");
    if (Peek() == '\r') ++pos_;
    if (Peek() != '\n') return Fail("heredoc marker must end its line");
    ++pos_;
    std::vector<std::string_view> lines;
    for (;;) {
      if (AtEnd()) {
        pos_ = open;  // named by the line it opens on
        return Fail("heredoc is not closed by " + std::string(marker));
      }
      size_t end = s_.find('\n', pos_);
      // The last line may lack a newline, so a marker that ends the file still closes the heredoc.
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Stops on the newline, not behind it. After the closing marker it is left for Body, which
      // needs it as the end of the item; after a content line it is stepped over below.
      pos_ = end;
      // The closing marker may be indented like its block, with either opening form.
      std::string_view trimmed = line;
      while (!trimmed.empty() && IsBlank(trimmed.front())) trimmed.remove_prefix(1);
      while (!trimmed.empty() && IsBlank(trimmed.back())) trimmed.remove_suffix(1);
      if (trimmed == marker) break;
      lines.push_back(line);
      if (!AtEnd()) ++pos_;
    }
    // npos stands for "no line with text seen yet". Lines of blanks only are passed over, as a
    // short one would otherwise lower the common indentation. Lines indented by 4 and 6 give 4,
    // and the second keeps 2 blanks.
    size_t indent = std::string_view::npos;
    if (indented) {
      for (auto l : lines) {
        size_t i = 0;
        while (i < l.size() && IsBlank(l[i])) ++i;
        if (i < l.size()) indent = std::min(indent, i);
      }
    }
    if (indent == std::string_view::npos) indent = 0;
    for (auto l : lines) {
      // A blank line can be shorter than the indentation, and substr throws for a start beyond the
      // end. Every line, the last included, gets a '\n'; a heredoc without lines gives an empty
      // string.
      out.append(l.substr(std::min(indent, l.size())));
      out += '\n';
    }
    return {};
  }

  util::Error Number(json::value& out) {
    size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    // Takes the whole run of letters and digits, so "12abc" fails as one malformed number instead
    // of leaving "abc" behind. A sign belongs to it only after an exponent letter, as in "1e-5".
    while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                        ((s_[pos_] == '-' || s_[pos_] == '+') &&
                         (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    std::string text(s_.substr(start, pos_ - start));
    // std::from_chars accepts a leading minus but no plus. The text is never empty here, since
    // Value calls this only on a sign or a digit.
    if (text.front() == '+') text.erase(0, 1);
    bool neg = !text.empty() && text.front() == '-';
    std::string_view digits = std::string_view(text).substr(neg ? 1 : 0);
    // The prefix is skipped by hand because from_chars does not take "0x": "0x1F" gives 31. Values
    // above INT64_MAX are refused, so negating cannot overflow.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      uint64_t u;
      auto r = std::from_chars(digits.data() + 2, digits.data() + digits.size(), u, 16);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
          u > static_cast<uint64_t>(INT64_MAX)) {
        pos_ = start;
        return Fail("malformed number " + text);
      }
      out = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
      return {};
    }
    int64_t i;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    // Integers are tried first and must use up the whole text. "1.5" stops at the dot and
    // 9223372036854775808 is out of range, so both go on to the double below.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      out = i;
      return {};
    }
    double d;
    auto rd = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars also reads words such as "-inf"; the finite check turns those away.
    if (rd.ec == std::errc() && rd.ptr == text.data() + text.size() && std::isfinite(d)) {
      out = d;
      return {};
    }
    pos_ = start;
    return Fail("malformed number " + text);
  }

  // The first character alone decides the kind of value, so blanks must be skipped before the
  // call.
  util::Error Value(json::value& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    char c = Peek();
    if (c == '"') {
      std::string s;
      if (auto err = String(s)) return err;
      out = json::string(s);
      return {};
    }
    if (c == '<' && s_.substr(pos_, 2) == "<<") {
      std::string s;
      if (auto err = Heredoc(s)) return err;
      out = json::string(s);
      return {};
    }
    if (c == '[') {
      ++pos_;
      json::array arr;
      for (;;) {
        if (auto err = Skip(true)) return err;
        // Checked before each element, which allows both an empty list and a comma after the last
        // one, as in [1, 2,].
        if (Peek() == ']') {
          ++pos_;
          break;
        }
        json::value v;
        if (auto err = Value(v, depth + 1)) return err;
        arr.push_back(std::move(v));
        if (auto err = Skip(true)) return err;
        if (Peek() == ',') {
          ++pos_;
        } else if (Peek() != ']') {
          return Fail("expected ',' or ']' in the list");
        }
      }
      out = std::move(arr);
      return {};
    }
    if (c == '{') {
      ++pos_;
      Tree obj;
      // Body also takes the closing brace, so nothing is left to skip here.
      if (auto err = Body(obj, '}', depth + 1)) return err;
      out = std::move(obj);
      return {};
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return Number(out);
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (!AtEnd() && IsIdentChar(s_[pos_])) ++pos_;
      // The word is read to its end before comparing, so "trueish" is not taken for true.
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "true" || word == "false") {
        out = word == "true";
        return {};
      }
      if (word == "null") {
        out = nullptr;
        return {};
      }
      pos_ = start;
      return Fail("unquoted word \"" + std::string(word) + "\" is no value; quote strings");
    }
    return Fail(AtEnd() ? "expected a value before the end of the file" : "expected a value");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Keys and strings are copied into the tree, so it does not depend on `text` after the return.
util::Result<Tree> ParseHCL(std::string_view text) { return Parser(text).Run(); }

}  // namespace service::config::loader
