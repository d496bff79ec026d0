// Properties files: "key=value", "key: value" or "key value" per logical line; "#" and "!"
// start comment lines; a line ending in an odd number of backslashes continues on the next
// one; backslash escapes (\t \n \r \f \uXXXX, else the character itself) in keys and values.
// Dotted keys make sections: http.port=8080.
#include "service/config/loader/parse.h"
#include "service/config/loader/text_util.h"
#include "service/util/strings/escapes.h"

namespace service::config::loader {

namespace {

// The one-letter escapes; \u takes a code point, and any other letter stands for itself.
constexpr util::strings::LetterEscapes kEscapes("\tt\nn\rr\ff");

struct LogicalLine {
  std::string text;
  size_t line;  // where it starts
};

// Splits `text` at "\n", "\r" or "\r\n" into natural lines.
std::vector<std::string_view> NaturalLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') {
      ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else if (pos < text.size()) {
      ++pos;
    }
  }
  return out;
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

// Joins continued natural lines; the backslash and the next line's leading blanks go.
std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> out;
  std::vector<std::string_view> lines = NaturalLines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view first = TrimLeft(lines[n]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    LogicalLine ll{"", n + 1};
    std::string_view part = first;
    for (;;) {
      size_t slashes = 0;
      while (slashes < part.size() && part[part.size() - 1 - slashes] == '\\') ++slashes;
      bool continued = slashes % 2 == 1;
      if (continued) part.remove_suffix(1);
      ll.text.append(part);
      if (!continued || n + 1 == lines.size()) break;
      part = TrimLeft(lines[++n]);
    }
    out.push_back(std::move(ll));
  }
  return out;
}

// Unescapes s; fails on a malformed \u escape.
util::Error Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      if (s[i] != '\\') out += s[i];
      continue;
    }
    char c = s[++i];
    if (auto b = kEscapes.ByteOf(c)) {
      out += *b;
      continue;
    }
    switch (c) {
      case 'u': {
        uint32_t cp;
        if (!ParseHex(s.substr(i + 1), 4, cp)) return util::Error::New("malformed \\uXXXX escape");
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (s.substr(i + 1, 2) == "\\u" && ParseHex(s.substr(i + 3), 4, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (!AppendUTF8(cp, out)) return util::Error::New("\\u escape of a lone surrogate");
        break;
      }
      default:
        out += c;
    }
  }
  return {};
}

}  // namespace

util::Result<Tree> ParseProperties(std::string_view text) {
  Tree tree;
  for (const auto& ll : LogicalLines(text)) {
    std::string_view s = ll.text;
    size_t i = 0;
    // The key ends at the first unescaped '=', ':' or blank.
    while (i < s.size()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '=' || s[i] == ':' || IsBlank(s[i])) break;
      ++i;
    }
    i = std::min(i, s.size());
    std::string_view raw_key = s.substr(0, i);
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string key, value;
    util::Error err = Unescape(raw_key, key);
    if (!err) err = Unescape(s.substr(i), value);
    if (!err && key.empty()) err = util::Error::New("empty key");
    if (!err) err = SetDotted(tree, key, boost::json::string(value));
    if (err) {
      return util::Error::New(fmt::format("properties: line {}: {}", ll.line, err.Message()));
    }
  }
  return tree;
}

}  // namespace service::config::loader
