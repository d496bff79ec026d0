#include "service/api/xml.h"

#include <fmt/format.h>

#include <map>
#include <pugixml.hpp>
#include <utility>
#include <vector>

#include "service/util/strings/strings.h"

namespace service::api {

namespace {

// White space as XML defines it.
std::string_view Trim(std::string_view s) {
  return util::strings::Trim(s, util::strings::kLineSpace);
}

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
  explicit Walker(std::string root) : path_("xml", std::move(root)) {}

  void Walk(const Item& item, util::json::Target target) {
    if (target.Discards()) return;
    const util::json::Target s = target.Filled();
    if (s.TakesValue()) {
      s.SetValue(BuildValue(item));
      return;
    }
    if (s.TakesRaw()) {
      auto text = util::json::Marshal(BuildValue(item));
      s.SetRaw(text.ok() ? *text : std::string("null"));
      return;
    }
    if (s.TakesObject()) return Members(item, s);
    if (s.TakesArray()) return Elements(item, s);
    Scalar(item, s);
  }

  util::Error& err() { return path_.err; }

 private:
  void Members(const Item& item, const util::json::Target& s) {
    s.ObjectBegin();
    if (item.attr) return;
    for (const auto& [name, items] : GroupMembers(item.node)) {
      std::string_view field;
      const util::json::Target m = s.Member(name, &field);
      if (m.Discards()) continue;
      if (!field.empty()) path_.Push(field);
      const util::json::Target list = m.Filled();
      if (list.IsList()) {
        list.ArrayBegin();
        list.Reserve(items.size());
        for (const auto& i : items) Walk(i, list.Element());
      } else {
        for (const auto& i : items) Walk(i, m);
      }
      if (!field.empty()) path_.Pop();
    }
  }

  void Elements(const Item& item, const util::json::Target& s) {
    s.ArrayBegin();
    if (item.attr) return;
    size_t n = 0;
    for (pugi::xml_node c = item.node.first_child(); c; c = c.next_sibling()) {
      n += c.type() == pugi::node_element;
    }
    s.Reserve(n);
    for (pugi::xml_node c = item.node.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) Walk(Item{c, {}}, s.Element());
    }
  }

  void Scalar(const Item& item, const util::json::Target& s) {
    if (item.HasChildElements()) {
      return Mismatch(fmt::format("element <{}>", item.node.name()), s);
    }
    const std::string text = item.Text();
    if (s.TakesString()) {
      s.String(text);
      return;
    }
    const std::string_view t = Trim(text);
    if (t.empty()) {
      s.Null();
      return;
    }
    if (s.TakesNumber()) {
      if (!s.Number(t)) Mismatch(Quoted(t), s);
      return;
    }
    if (s.TakesBool()) {
      if (t == "true" || t == "1") {
        s.Bool(true);
      } else if (t == "false" || t == "0") {
        s.Bool(false);
      } else {
        Mismatch(Quoted(t), s);
      }
      return;
    }
    Mismatch(Quoted(t), s);
  }

  // A text as messages show it: quoted, and cut short when long.
  static std::string Quoted(std::string_view t) {
    constexpr size_t kShown = 64;
    if (t.size() <= kShown) return fmt::format("text {:?}", t);
    return fmt::format("text {:?}...", t.substr(0, kShown));
  }

  // Records the first value that does not fit its destination; decoding goes on.
  void Mismatch(const std::string& what, const util::json::Target& s) {
    if (!path_.err) path_.Mismatch(what, s.TypeName());
  }

  util::json::DecodePath path_;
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

util::Error UnmarshalXML(std::string_view body, util::json::Target root,
                         const std::string& root_name, bool* parsed) {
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
  return std::move(w.err());
}

}  // namespace service::api
