#include "service/config/loader/parse.h"

#include <algorithm>

#include "service/util/strings/strings.h"

namespace service::config::loader {

namespace json = boost::json;

const std::vector<std::string>& SupportedFormats() {
  static const std::vector<std::string> formats = {"json",       "toml",   "yaml", "yml",
                                                   "properties", "props",  "prop", "hcl",
                                                   "tfvars",     "dotenv", "env",  "ini"};
  return formats;
}

bool IsSupportedFormat(std::string_view format) {
  const auto& f = SupportedFormats();
  return std::find(f.begin(), f.end(), format) != f.end();
}

util::Result<Tree> Parse(std::string_view format, std::string_view text) {
  // Editors on some systems start UTF-8 files with a byte order mark; it is no part of the
  // first key.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (format == "json") return ParseJSON(text);
  if (format == "toml") return ParseTOML(text);
  if (format == "yaml" || format == "yml") return ParseYAML(text);
  if (format == "properties" || format == "props" || format == "prop") {
    return ParseProperties(text);
  }
  if (format == "hcl" || format == "tfvars") return ParseHCL(text);
  if (format == "dotenv" || format == "env") return ParseDotenv(text);
  if (format == "ini") return ParseINI(text);
  return util::Error::New(fmt::format("unsupported format {}", format));
}

namespace {

json::value LowerValue(const json::value& v) {
  if (v.is_object()) return json::value(LowerKeys(v.get_object()));
  if (v.is_array()) {
    json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(LowerValue(e));
    return out;
  }
  return v;
}

}  // namespace

namespace {

// Stores `v` at `at`, where an earlier spelling of the same key may have put something: two
// sections merge key by key, a section stays against a bare value, and otherwise the later
// value wins.
void MergeValue(json::value& at, json::value&& v) {
  if (at.is_object() && v.is_object()) {
    for (auto& kv : v.get_object()) MergeValue(at.get_object()[kv.key()], std::move(kv.value()));
  } else if (!at.is_object()) {
    at = std::move(v);
  }
}

}  // namespace

Tree LowerKeys(const Tree& tree) {
  Tree out;
  out.reserve(tree.size());
  for (const auto& kv : tree) MergeValue(out[util::strings::ToLower(kv.key())], LowerValue(kv.value()));
  return out;
}

util::Error SetDotted(Tree& tree, std::string_view dotted_key, json::value value) {
  // Sections are a few levels deep; a key of thousands of parts only builds a tree too deep
  // to walk.
  constexpr size_t kMaxParts = 64;
  if (static_cast<size_t>(std::count(dotted_key.begin(), dotted_key.end(), '.')) >= kMaxParts) {
    return util::Error::New(
        fmt::format("key \"{}...\" has more than {} parts", dotted_key.substr(0, 40), kMaxParts));
  }
  // A key with an empty part names no setting; it is left out like any other such key.
  if (dotted_key.empty() || dotted_key.front() == '.' || dotted_key.back() == '.' ||
      dotted_key.find("..") != std::string_view::npos) {
    return {};
  }
  Tree* section = &tree;
  std::string_view rest = dotted_key;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (dot == std::string_view::npos) {
      // A section keeps its place against a bare value of the same name.
      auto it = section->find(part);
      if (it == section->end() || !it->value().is_object()) (*section)[part] = std::move(value);
      return {};
    }
    json::value& next = (*section)[part];
    if (!next.is_object()) next = Tree();  // a bare value gives way to the section
    section = &next.get_object();
    rest = rest.substr(dot + 1);
  }
}

}  // namespace service::config::loader
