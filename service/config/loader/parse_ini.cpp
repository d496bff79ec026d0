// INI, read line by line with no limit on a line's length:
//   - a UTF-8 byte order mark at the start is skipped; lines end at "\n" (a "\r" before it is
//     a blank like any other); blanks around names and values are dropped;
//   - ";" or "#" first on a line starts a comment line; ";" after a blank starts an inline
//     comment;
//   - "[name]" starts a section; keys before the first one are top-level;
//   - "name = value" or "name: value" sets a key (the first "=" or ":" divides); the same key
//     set again later takes the later value, as in the other formats;
//   - an indented line after a key continues that key's value, joined with "\n".
// Anything else is a syntax error, named by its line.
#include <string>
#include <string_view>

#include "service/config/loader/parse.h"

namespace service::config::loader {

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Where the first of `chars` stands in `s`, or an inline comment begins (";" after a
// blank); s.size() when neither does.
size_t FindCharsOrComment(std::string_view s, std::string_view chars) {
  bool after_blank = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (chars.find(s[i]) != std::string_view::npos) return i;
    if (after_blank && s[i] == ';') return i;
    after_blank = s[i] == ' ' || s[i] == '\t';
  }
  return s.size();
}

// The value at `key`, when it is text.
boost::json::string* TextAt(Tree& tree, std::string_view key) {
  Tree* t = &tree;
  for (;;) {
    const size_t dot = key.find('.');
    auto it = t->find(key.substr(0, dot));
    if (it == t->end()) return nullptr;
    if (dot == std::string_view::npos) return it->value().if_string();
    t = it->value().if_object();
    if (t == nullptr) return nullptr;
    key.remove_prefix(dot + 1);
  }
}

}  // namespace

util::Result<Tree> ParseINI(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Tree tree;
  std::string section, key;  // the current section, and the key an indented line continues
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.find('\0') != std::string_view::npos) {
      return util::Error::New(fmt::format("ini: line {} contains a NUL byte", line_no));
    }
    const std::string_view start = TrimBlanks(line);
    const bool indented = !start.empty() && start.data() > line.data();
    auto syntax_error = [&] {
      return util::Error::New(fmt::format("ini: syntax error at line {}", line_no));
    };
    if (start.empty() || start.front() == ';' || start.front() == '#') continue;
    if (indented && !key.empty()) {
      const std::string_view more = TrimBlanks(start.substr(0, FindCharsOrComment(start, "")));
      if (boost::json::string* value = TextAt(tree, key)) {
        value->append("\n").append(more);
        continue;
      }
    }
    if (start.front() == '[') {
      const size_t end = FindCharsOrComment(start.substr(1), "]") + 1;
      if (end >= start.size() || start[end] != ']') return syntax_error();
      section = std::string(start.substr(1, end - 1));
      key.clear();
      continue;
    }
    const size_t eq = FindCharsOrComment(start, "=:");
    if (eq >= start.size() || (start[eq] != '=' && start[eq] != ':')) return syntax_error();
    const std::string_view name = TrimBlanks(start.substr(0, eq));
    std::string_view value = start.substr(eq + 1);
    value = TrimBlanks(value.substr(0, FindCharsOrComment(value, "")));
    key = section.empty() ? std::string(name) : section + "." + std::string(name);
    if (auto err = SetDotted(tree, key, boost::json::string(value))) {
      return util::Error::Wrap(err, "ini: " + err.Message());
    }
  }
  return tree;
}

}  // namespace service::config::loader
