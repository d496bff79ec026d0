/*
 * Loads a YAML text with yaml-cpp and copies the node graph, depth first, into a Tree. The node
 * count runs across the whole walk, so each document needs a fresh Converter. Exceptions from the
 * library are caught and returned as errors.
 */
#include <yaml-cpp/yaml.h>

#include "service/config/loader/parse.h"

namespace service::config::loader {

namespace {

namespace json = boost::json;

// Aliases let a tiny document stand for a huge tree; a configuration never needs one.
constexpr size_t kMaxNodes = 1'000'000;
constexpr int kMaxDepth = 64;

struct Converter {
  size_t nodes = 0;

  util::Error Convert(const YAML::Node& node, int depth, json::value& out) {
    // An aliased node is counted again each time it is reached: ten aliases of a ten-item list
    // cost 10 * 11 = 110 nodes. Counting first stops the copy before it grows past the limit.
    if (++nodes > kMaxNodes) return util::Error::New("yaml: document has too many values");
    // The root is depth 0, so values up to 64 levels below it pass.
    if (depth > kMaxDepth) return util::Error::New("yaml: document is nested too deeply");
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        out = nullptr;
        return {};
      case YAML::NodeType::Scalar:
        // Plain and quoted scalars alike stay text; the decoder converts by the field's type,
        // so "0123" for a string field keeps its leading zero.
        out = json::string(node.Scalar());
        return {};
      case YAML::NodeType::Sequence: {
        json::array arr;
        for (const auto& e : node) {
          json::value v;
          if (auto err = Convert(e, depth + 1, v)) return err;
          arr.push_back(std::move(v));
        }
        out = std::move(arr);
        return {};
      }
      case YAML::NodeType::Map: {
        Tree obj;
        for (const auto& kv : node) {
          if (!kv.first.IsScalar()) {
            return util::Error::New(
                fmt::format("yaml: line {}: a key must be plain text", kv.first.Mark().line + 1));
          }
          json::value v;
          if (auto err = Convert(kv.second, depth + 1, v)) return err;
          // Assignment through operator[] lets a repeated key take its later value.
          obj[kv.first.Scalar()] = std::move(v);
        }
        out = std::move(obj);
        return {};
      }
    }
    return util::Error::New("yaml: unknown node kind");
  }
};

}  // namespace

util::Result<Tree> ParseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return Tree();
    if (!root.IsMap()) return util::Error::New("yaml: the top level must be a map of keys");
    json::value v;
    Converter c;
    if (auto err = c.Convert(root, 0, v)) return err;
    // The root was checked to be a map, so Convert() has left an object in `v`.
    return std::move(v.get_object());
  } catch (const YAML::Exception& e) {
    // A null mark holds no real position, so the place is left out; other marks count from 0,
    // hence the + 1 below.
    if (e.mark.is_null()) return util::Error::New(fmt::format("yaml: {}", e.msg));
    return util::Error::New(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return util::Error::New(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace service::config::loader
