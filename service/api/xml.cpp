#include "service/api/xml.h"

#include <fmt/format.h>

#include <map>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "service/util/json/number.h"
#include "service/util/strings/strings.h"

namespace service::api {

namespace {

namespace jd = util::json::detail;

// White space as XML defines it.
std::string_view Trim(std::string_view s) { return util::strings::Trim(s, util::strings::kLineSpace); }

// The name without its namespace prefix.
std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsNamespaceDecl(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

// One piece of data: an element, or an attribute (which holds text only).
struct Item {
  pugi::xml_node node;
  pugi::xml_attribute attr;

  std::string_view Name() const { return LocalName(attr ? attr.name() : node.name()); }
  // Character data and CDATA sections directly inside, joined; an attribute's value.
  std::string Text() const {
    if (attr) return attr.value();
    std::string out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
  }
  bool HasChildElements() const {
    if (attr) return false;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) return true;
    }
    return false;
  }
};

// The attributes and child elements of an element by name, in order of first appearance.
using Groups = std::vector<std::pair<std::string_view, std::vector<Item>>>;

Groups GroupMembers(pugi::xml_node node) {
  Groups groups;
  std::map<std::string_view, size_t> index;
  auto add = [&](Item item) {
    auto [it, fresh] = index.emplace(item.Name(), groups.size());
    if (fresh) groups.emplace_back(it->first, std::vector<Item>{});
    groups[it->second].second.push_back(item);
  };
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (!IsNamespaceDecl(a.name())) add(Item{{}, a});
  }
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) add(Item{c, {}});
  }
  return groups;
}

// The generic value of an item (see the header). Depth is bounded by the document check.
util::json::Value BuildValue(const Item& item) {
  if (item.attr) return util::json::Value(item.attr.value());
  Groups groups = GroupMembers(item.node);
  std::string text = item.Text();
  if (groups.empty()) return util::json::Value(text);
  boost::json::object obj;
  for (const auto& [name, items] : groups) {
    if (items.size() == 1) {
      obj.insert_or_assign(name, BuildValue(items[0]));
    } else {
      boost::json::array arr;
      arr.reserve(items.size());
      for (const auto& i : items) arr.push_back(BuildValue(i));
      obj.insert_or_assign(name, std::move(arr));
    }
  }
  if (!Trim(text).empty()) obj.insert_or_assign("#text", text);
  return util::json::Value(std::move(obj));
}

class Walker {
 public:
  explicit Walker(std::string root) : root_(std::move(root)) {}

  void Walk(const Item& item, jd::Sink s) {
    if (s.ops == nullptr) return;
    while (s.ops->unwrap != nullptr) s = s.ops->unwrap(s.obj);
    if (s.ops->dom != nullptr) {
      s.ops->dom(s.obj, BuildValue(item));
      return;
    }
    if (s.ops->raw != nullptr) {
      auto text = util::json::Marshal(BuildValue(item));
      s.ops->raw(s.obj, text.ok() ? *text : std::string("null"));
      return;
    }
    const unsigned accepts = s.ops->accepts;
    if (accepts & jd::kObject) return Members(item, s);
    if (accepts & jd::kArray) return Elements(item, s);
    Scalar(item, s);
  }

  util::Error err;

 private:
  void Members(const Item& item, jd::Sink s) {
    s.ops->object_begin(s.obj);
    if (item.attr) return;
    for (const auto& [name, items] : GroupMembers(item.node)) {
      std::string_view field;
      jd::Sink m = s.ops->member(s.obj, name, &field);
      if (m.ops == nullptr) continue;
      if (!field.empty()) path_.push_back(field);
      jd::Sink list = m;
      while (list.ops->unwrap != nullptr) list = list.ops->unwrap(list.obj);
      if (IsList(list)) {
        list.ops->array_begin(list.obj);
        if (list.ops->reserve != nullptr) list.ops->reserve(list.obj, items.size());
        for (const auto& i : items) Walk(i, list.ops->element(list.obj));
      } else {
        for (const auto& i : items) Walk(i, m);
      }
      if (!field.empty()) path_.pop_back();
    }
  }

  void Elements(const Item& item, jd::Sink s) {
    s.ops->array_begin(s.obj);
    if (item.attr) return;
    if (s.ops->reserve != nullptr) {
      size_t n = 0;
      for (pugi::xml_node c = item.node.first_child(); c; c = c.next_sibling()) {
        n += c.type() == pugi::node_element;
      }
      s.ops->reserve(s.obj, n);
    }
    for (pugi::xml_node c = item.node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) Walk(Item{c, {}}, s.ops->element(s.obj));
    }
  }

  void Scalar(const Item& item, jd::Sink s) {
    if (item.HasChildElements()) {
      return Mismatch(fmt::format("element <{}>", item.node.name()), s.ops);
    }
    const std::string text = item.Text();
    const unsigned accepts = s.ops->accepts;
    if (accepts & jd::kString) {
      s.ops->string(s.obj, text);
      return;
    }
    const std::string_view t = Trim(text);
    if (t.empty()) {
      if (s.ops->null != nullptr) s.ops->null(s.obj);
      return;
    }
    if (accepts & jd::kNumber) {
      bool integral = false;
      if (!jd::ValidNumber(t, &integral) || !s.ops->number(s.obj, t, integral)) {
        Mismatch(Quoted(t), s.ops);
      }
      return;
    }
    if (accepts & jd::kBool) {
      if (t == "true" || t == "1") {
        s.ops->boolean(s.obj, true);
      } else if (t == "false" || t == "0") {
        s.ops->boolean(s.obj, false);
      } else {
        Mismatch(Quoted(t), s.ops);
      }
      return;
    }
    Mismatch(Quoted(t), s.ops);
  }

  static bool IsList(jd::Sink s) {
    return s.ops->dom == nullptr && s.ops->raw == nullptr && (s.ops->accepts & jd::kArray) &&
           !(s.ops->accepts & jd::kObject);
  }

  // A text as messages show it: quoted, and cut short when long.
  static std::string Quoted(std::string_view t) {
    constexpr size_t kShown = 64;
    if (t.size() <= kShown) return fmt::format("text {:?}", t);
    return fmt::format("text {:?}...", t.substr(0, kShown));
  }

  // Records the first value that does not fit its destination; decoding goes on.
  void Mismatch(const std::string& what, const jd::SinkOps* ops) {
    if (err) return;
    std::string where;
    if (path_.empty()) {
      where = "value";
    } else {
      where = "field " + (root_.empty() ? std::string() : root_ + ".");
      for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) where += '.';
        where.append(path_[i]);
      }
    }
    err = util::Error::New(
        fmt::format("xml: cannot unmarshal {} into {} of type {}", what, where, ops->type_name()));
  }

  std::string root_;
  std::vector<std::string_view> path_;
};

// The nesting of elements below and including `root`, counted without recursion; stops
// counting once past `limit`.
int Depth(pugi::xml_node root, int limit) {
  int depth = 1, deepest = 1;
  pugi::xml_node n = root;
  for (;;) {
    pugi::xml_node child = n.first_child();
    while (child && child.type() != pugi::node_element) child = child.next_sibling();
    if (child) {
      n = child;
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
      continue;
    }
    // Up until a following element sibling turns up.
    for (;;) {
      if (n == root) return deepest;
      pugi::xml_node next = n.next_sibling();
      while (next && next.type() != pugi::node_element) next = next.next_sibling();
      if (next) {
        n = next;
        break;
      }
      n = n.parent();
      --depth;
    }
  }
}

// The document's root element, or the reason the document is refused.
util::Error RootElement(const pugi::xml_document& doc, pugi::xml_node* root) {
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_doctype:
        return util::Error::New("xml: document type declarations are not accepted");
      case pugi::node_element:
        if (*root) return util::Error::New("xml: more than one root element");
        *root = c;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!Trim(c.value()).empty()) {
          return util::Error::New("xml: text outside the root element");
        }
        break;
      default:
        break;
    }
  }
  if (!*root) return util::Error::New("xml: no root element");
  if (Depth(*root, kMaxXMLDepth) > kMaxXMLDepth) {
    return util::Error::New(fmt::format("xml: exceeded max depth of {}", kMaxXMLDepth));
  }
  return {};
}

}  // namespace

util::Error UnmarshalXML(std::string_view body, jd::Sink root, const std::string& root_name,
                         bool* parsed) {
  if (parsed != nullptr) *parsed = false;
  pugi::xml_document doc;
  // The document type declaration is kept so that it can be refused, and text beside the
  // root element (a fragment's) so that it can be; pugixml expands no entity but the five
  // predefined ones and character references.
  const unsigned options = pugi::parse_default | pugi::parse_doctype |
                           pugi::parse_ws_pcdata_single | pugi::parse_fragment;
  pugi::xml_parse_result r =
      doc.load_buffer(body.data(), body.size(), options, pugi::encoding_auto);
  if (r.status == pugi::status_no_document_element) {
    return util::Error::New("xml: no root element");
  }
  if (!r) {
    return util::Error::New(
        fmt::format("xml: syntax error at offset {}: {}", r.offset, r.description()));
  }
  pugi::xml_node top;
  if (auto err = RootElement(doc, &top); err) return err;
  if (parsed != nullptr) *parsed = true;
  Walker w(root_name);
  w.Walk(Item{top, {}}, root);
  return std::move(w.err);
}

}  // namespace service::api
