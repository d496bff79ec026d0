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

}  // namespace

util::Result<Tree> ParseTOML(std::string_view text) {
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
