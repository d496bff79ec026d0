#include <toml++/toml.h>

#include <sstream>

#include "service/config/loader/parse.h"

namespace service::config::loader {

namespace {

namespace json = boost::json;

template <typename T>
std::string Text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

json::value Convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Tree obj;
      for (const auto& [k, v] : *node.as_table()) obj[k.str()] = Convert(v);
      return obj;
    }
    case toml::node_type::array: {
      json::array arr;
      for (const auto& e : *node.as_array()) arr.push_back(Convert(e));
      return arr;
    }
    case toml::node_type::string:
      return json::string(node.as_string()->get());
    case toml::node_type::integer:
      return node.as_integer()->get();
    case toml::node_type::floating_point:
      return node.as_floating_point()->get();
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date:
      return json::string(Text(node.as_date()->get()));
    case toml::node_type::time:
      return json::string(Text(node.as_time()->get()));
    case toml::node_type::date_time:
      return json::string(Text(node.as_date_time()->get()));
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

// The TOML library recurses once per part of a dotted key (a.b.c = 1, [a.b.c]) and runs
// out of stack somewhere past ten thousand parts. Count the parts of every key, outside
// quotes and comments, and refuse absurd ones before parsing. Lines inside multi-line strings
// are counted as well; they would need a thousand dots before any "=" to be refused.
constexpr size_t kMaxKeyDots = 1000;

util::Error CheckKeyDepth(std::string_view text) {
  size_t line = 1, dots = 0;
  bool in_key = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      dots = 0;
      in_key = true;
      continue;
    }
    if (!in_key) continue;
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        if (c == '"' && text[i] == '\\') ++i;
      }
      if (i < text.size() && text[i] == '\n') --i;
    } else if (c == '=' || c == '#') {
      in_key = false;
    } else if (c == '.' && ++dots > kMaxKeyDots) {
      return util::Error::New(
          fmt::format("toml: line {}: key has more than {} parts", line, kMaxKeyDots));
    }
  }
  return {};
}

}  // namespace

util::Result<Tree> ParseTOML(std::string_view text) {
  if (auto err = CheckKeyDepth(text)) return err;
  try {
    toml::table table = toml::parse(text);
    json::value v = Convert(table);
    return std::move(v.get_object());
  } catch (const toml::parse_error& e) {
    return util::Error::New(fmt::format("toml: line {}, column {}: {}", e.source().begin.line,
                                        e.source().begin.column, e.description()));
  }
}

}  // namespace service::config::loader
