// Dotenv files: KEY=value per line, an optional "export " in front, "#" comments (whole
// lines, or after a blank behind an unquoted value, also an empty one: "KEY= # none").
// Values may be quoted: '...' is taken literally, "..." knows the escapes \n \r \t \" \\ \$;
// both may span lines. Values are taken as written, without variable expansion. A line that
// does not start with KEY= sets nothing. Dotted keys make sections: http.port=8080.
#include "service/config/loader/parse.h"
#include "service/config/loader/text_util.h"
#include "service/util/strings/escapes.h"

namespace service::config::loader {

namespace {

// The escapes of a "..." value; any other backslash is kept as written.
constexpr util::strings::LetterEscapes kEscapes("\nn\rr\tt\"\"\\\\$$");

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  util::Result<Tree> Run() {
    Tree tree;
    while (pos_ < s_.size()) {
      SkipBlanks();
      if (pos_ >= s_.size()) break;
      if (EatNewline()) continue;
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        continue;
      }
      size_t key_line = line_;
      if (s_.substr(pos_, 7) == "export " || s_.substr(pos_, 7) == "export\t") {
        pos_ += 7;
        SkipBlanks();
      }
      size_t k = pos_;
      while (pos_ < s_.size() && IsKeyChar(s_[pos_])) ++pos_;
      std::string key(s_.substr(k, pos_ - k));
      SkipBlanks();
      if (key.empty() || pos_ >= s_.size() || s_[pos_] != '=') {
        // Not KEY=value (a name alone, words, a key of other characters): nothing is set,
        // as other tools read such lines.
        SkipToLineEnd();
        continue;
      }
      ++pos_;
      SkipBlanks();
      std::string value;
      if (auto err = Value(value)) return Fail(line_, err.Message());
      if (auto err = SetDotted(tree, key, boost::json::string(value))) {
        return Fail(key_line, err.Message());
      }
    }
    return tree;
  }

 private:
  util::Error Fail(size_t line, const std::string& what) const {
    return util::Error::New(fmt::format("dotenv: line {}: {}", line, what));
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && IsBlank(s_[pos_])) ++pos_;
  }
  bool EatNewline() {
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    if (s_[pos_] == '\n' || s_[pos_] == '\r') {
      ++pos_;
      ++line_;
      return true;
    }
    return false;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
  }
  // After a value only blanks and a comment may follow on its line.
  util::Error EndOfLine() {
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '#') SkipToLineEnd();
    if (pos_ < s_.size() && !EatNewline()) {
      return util::Error::New("unexpected text after the closing quote");
    }
    return {};
  }

  util::Error Value(std::string& out) {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char quote = s_[pos_++];
      size_t start_line = line_;
      for (;;) {
        if (pos_ >= s_.size()) {
          return util::Error::New(
              fmt::format("quoted value opened on line {} is not closed", start_line));
        }
        char c = s_[pos_++];
        if (c == quote) break;
        if (c == '\n') ++line_;
        if (c == '\\' && quote == '"' && pos_ < s_.size()) {
          char e = s_[pos_++];
          if (auto b = kEscapes.ByteOf(e)) {
            out += *b;
          } else {  // not an escape: kept as written
            out += '\\';
            out += e;
            if (e == '\n') ++line_;
          }
          continue;
        }
        out += c;
      }
      return EndOfLine();
    }
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') {
      // A "#" behind a blank starts a comment, also right after "= ".
      if (s_[pos_] == '#' && IsBlank(s_[pos_ - 1])) break;
      ++pos_;
    }
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
    out.assign(v);
    SkipToLineEnd();
    if (pos_ < s_.size()) EatNewline();
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

}  // namespace

util::Result<Tree> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace service::config::loader
