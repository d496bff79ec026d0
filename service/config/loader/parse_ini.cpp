#include <ini.h>

#include "service/config/loader/parse.h"

namespace service::config::loader {

namespace {

// The INI reader works on lines of at most this many bytes (its buffer, less the newline
// and the terminator) and silently cuts longer ones into pieces, so those are refused.
constexpr size_t kMaxLine = 198;

struct State {
  Tree tree;
  util::Error err;
  std::string last_section, last_name;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<State*>(user);
  if (s->err) return 0;
  std::string key = *section ? std::string(section) + "." + name : std::string(name);
  // A repeated name continues the value on a new line (indented continuation lines arrive
  // this way too); nothing the file says is dropped.
  if (section == s->last_section && name == s->last_name) {
    boost::json::value* prev = nullptr;
    Tree* t = &s->tree;
    std::string_view rest = key;
    while (t) {
      size_t dot = rest.find('.');
      auto it = t->find(rest.substr(0, dot));
      if (it == t->end()) break;
      if (dot == std::string_view::npos) {
        prev = &it->value();
        break;
      }
      t = it->value().if_object();
      rest = rest.substr(dot + 1);
    }
    if (prev && prev->is_string()) {
      prev->get_string().append("\n").append(value);
      return 1;
    }
  }
  s->last_section = section;
  s->last_name = name;
  s->err = SetDotted(s->tree, key, boost::json::string(value));
  return s->err ? 0 : 1;
}

}  // namespace

util::Result<Tree> ParseINI(std::string_view text) {
  size_t line = 1, start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (i - start > kMaxLine) {
        return util::Error::New(
            fmt::format("ini: line {} is longer than {} bytes", line, kMaxLine));
      }
      start = i + 1;
      ++line;
    } else if (text[i] == '\0') {
      return util::Error::New(fmt::format("ini: line {} contains a NUL byte", line));
    }
  }
  State s;
  std::string copy(text);
  int rc = ini_parse_string(copy.c_str(), OnEntry, &s);
  if (s.err) return util::Error::Wrap(s.err, "ini: " + s.err.Message());
  if (rc > 0) return util::Error::New(fmt::format("ini: syntax error at line {}", rc));
  if (rc != 0) return util::Error::New("ini: cannot parse the file");
  return std::move(s.tree);
}

}  // namespace service::config::loader
