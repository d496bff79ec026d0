/*
 * Answers filtered searches over JSON documents held in memory, and makes up such documents from a
 * seed. A search turns its filter into conditions, checks the token, narrows the documents through
 * an index where a condition allows it, tests the other conditions and joins the serialised hits
 * into one JSON array. Indexes and serialised texts are built on demand under the project's mutex
 * and refer to documents by position, so the documents of a stored project must not be reordered
 * or changed; new data replaces the whole project.
 */
#include "tools/platform-sim/dataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace platform_sim {

namespace json = boost::json;

namespace {

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// A missing key gives an empty collection, but a value of the wrong type throws, with the
// project's name in the message.
Collection ReadCollection(const json::object& p, std::string_view key, const std::string& name) {
  Collection c;
  auto it = p.find(key);
  if (it == p.end()) return c;
  if (!it->value().is_array()) {
    throw std::runtime_error(fmt::format("project {}: \"{}\" must be an array", name, key));
  }
  for (const auto& d : it->value().get_array()) {
    if (!d.is_object()) {
      throw std::runtime_error(
          fmt::format("project {}: every {} entry must be an object", name, key));
    }
    c.docs.push_back(d.get_object());
  }
  return c;
}

// The values a document offers for a filter key: a reference ({"id": ...}) counts by its id,
// a list by each of its entries.
void Candidates(const json::value& v, std::vector<const json::value*>& out) {
  // An object without an "id" offers nothing. The pointers collected lead into `v` itself, so they
  // hold only while the document is unchanged.
  if (v.is_object()) {
    if (auto* id = v.get_object().if_contains("id")) out.push_back(id);
    return;
  }
  if (v.is_array()) {
    for (const auto& e : v.get_array()) Candidates(e, out);
    return;
  }
  out.push_back(&v);
}

// One filter key and what it accepts: `equal` when `in` is false, the two containers when it is
// true. Strings sit in a hash set so that an "$in" over many ids costs one lookup per candidate,
// not a scan.
struct Condition {
  std::string key;
  bool in = false;
  json::value equal;
  std::unordered_set<std::string> string_set;  // for "$in" over strings
  std::vector<json::value> other;              // for "$in" over other values
};

// Whether `doc` meets every condition but the one at `skip` (one the index answered).
bool Matches(const json::object& doc, const std::vector<Condition>& conds, std::size_t skip) {
  std::vector<const json::value*> cand;
  for (std::size_t k = 0; k < conds.size(); ++k) {
    if (k == skip) continue;
    const auto& c = conds[k];
    auto it = doc.find(c.key);
    if (it == doc.end()) return false;
    cand.clear();
    Candidates(it->value(), cand);
    // One accepted candidate is enough: a node with parents a and b meets a filter for b. An empty
    // list offers no candidate and so fails.
    bool hit = false;
    for (const auto* v : cand) {
      if (c.in) {
        if (v->is_string() ? c.string_set.count(std::string(v->get_string())) > 0
                           : std::find(c.other.begin(), c.other.end(), *v) != c.other.end()) {
          hit = true;
        }
      } else if (*v == c.equal) {
        hit = true;
      }
      if (hit) break;
    }
    if (!hit) return false;
  }
  return true;
}

// Adds one condition per filter key and returns an error text, empty on success. After an error
// `conds` may still hold the earlier keys. A null or empty filter adds none, so every document
// matches.
std::string ParseFilter(const json::value& filter, std::vector<Condition>& conds) {
  if (filter.is_null()) return "";
  if (!filter.is_object()) return "filter must be an object";
  for (const auto& [k, v] : filter.get_object()) {
    Condition c;
    c.key = std::string(k);
    // The first key decides whether an object is an operator: {"$in": ["a", 3]} is one, while
    // {"a": 1} is compared as a plain value.
    if (v.is_object() && !v.get_object().empty() &&
        v.get_object().begin()->key().starts_with("$")) {
      const auto& op = v.get_object();
      if (op.size() != 1) return fmt::format("filter {}: one operator expected", c.key);
      const auto& [name, arg] = *op.begin();
      if (name == "$eq") {
        c.equal = arg;
      } else if (name == "$in") {
        if (!arg.is_array()) return fmt::format("filter {}: $in needs an array", c.key);
        c.in = true;
        for (const auto& e : arg.get_array()) {
          if (e.is_string()) {
            c.string_set.emplace(e.get_string());
          } else {
            c.other.push_back(e);
          }
        }
      } else {
        return fmt::format("filter {}: unsupported operator {}", c.key, std::string_view(name));
      }
    } else {
      c.equal = v;
    }
    conds.push_back(std::move(c));
  }
  return "";
}

// The condition's values when they are all strings (what the index can answer), else null.
std::optional<std::vector<std::string_view>> StringValues(const Condition& c) {
  std::vector<std::string_view> out;
  if (c.in) {
    // A single non-string value rules the index out, since the index holds strings only and would
    // miss documents matching that value. An empty "$in" passes and yields no values, hence no
    // hits.
    if (!c.other.empty()) return std::nullopt;
    for (const auto& s : c.string_set) out.push_back(s);
  } else {
    if (!c.equal.is_string()) return std::nullopt;
    out.push_back(c.equal.get_string());
  }
  return out;
}

// Builds the index for `key` on first use, in one pass over the documents. It writes to the
// collection, so the caller must hold the project's mutex. A key found in no document keeps its
// empty map, which saves repeating the pass.
const std::unordered_map<std::string, std::vector<std::uint32_t>>& IndexOf(Collection& c,
                                                                           const std::string& key) {
  auto [it, fresh] = c.index.try_emplace(key);
  if (!fresh) return it->second;
  std::vector<const json::value*> cand;
  for (std::uint32_t i = 0; i < c.docs.size(); ++i) {
    auto f = c.docs[i].find(key);
    if (f == c.docs[i].end()) continue;
    cand.clear();
    Candidates(f->value(), cand);
    for (const auto* v : cand) {
      if (!v->is_string()) continue;
      auto& list = it->second[std::string(v->get_string())];
      // Documents are visited in ascending order, so checking the last entry is enough to store a
      // document once when it offers the same value twice.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  return it->second;
}

// The positions worth testing against the filter, ascending: from the index when one
// condition names string values (its position then in *indexed, which every position
// meets), else every document (*indexed: conds.size()).
std::vector<std::uint32_t> Positions(Collection& c, const std::vector<Condition>& conds,
                                     std::size_t* indexed) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < conds.size(); ++k) {
    const auto& cond = conds[k];
    auto values = StringValues(cond);
    if (!values) continue;
    *indexed = k;
    const auto& index = IndexOf(c, cond.key);
    for (auto v : *values) {
      auto it = index.find(std::string(v));
      if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
    // A document can be in several lists: [1, 4] and [2, 4] join to [1, 4, 2, 4] and end as [1, 2,
    // 4]. unique drops only neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  *indexed = conds.size();
  out.resize(c.docs.size());
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

// Any value other than 0 or false switches to inclusion: {"name": 1} keeps name and id, whereas
// {"custom": 0} keeps all but custom. Fields stay in the document's order.
std::string Projected(const json::object& doc, const json::object& projection) {
  if (projection.empty()) return json::serialize(doc);
  bool include = false;
  for (const auto& [k, v] : projection) {
    if (!(v.is_number() && v.to_number<double>() == 0) && !(v.is_bool() && !v.get_bool())) {
      include = true;
    }
  }
  json::object out;
  for (const auto& [k, v] : doc) {
    bool listed = projection.contains(k);
    if (include ? (listed || k == "id") : !listed) out.emplace(k, v);
  }
  return json::serialize(out);
}

}  // namespace

void Dataset::Load(const json::value& doc) {
  if (!doc.is_object()) throw std::runtime_error("data set must be a JSON object");
  const auto* projects = doc.get_object().if_contains("projects");
  if (projects == nullptr || !projects->is_object()) {
    throw std::runtime_error("data set needs an object \"projects\"");
  }
  // Projects are added as they are read, so when a later one throws, those before it are already
  // in the table.
  for (const auto& [name, pv] : projects->get_object()) {
    std::string n(name);
    if (!pv.is_object()) throw std::runtime_error(fmt::format("project {} must be an object", n));
    const auto& p = pv.get_object();
    Project project;
    if (const auto* t = p.if_contains("token"); t != nullptr && t->is_object()) {
      project.token_type = Str(t->get_object(), "tokenType");
      project.access_token = Str(t->get_object(), "accessToken");
    }
    project.models = ReadCollection(p, "models", n);
    project.nodes = ReadCollection(p, "nodes", n);
    AddProject(n, std::move(project));
  }
}

// Swaps in a new object instead of altering the old one: a search under way holds its own shared
// pointer and finishes on the data it began with.
void Dataset::AddProject(const std::string& name, Project project) {
  std::lock_guard lock(mu_);
  projects_[name] = std::make_shared<Project>(std::move(project));
}

// A bad query gives 400 before the project is looked up, and an unknown project gives the same 401
// as a wrong token.
SearchResult Dataset::Search(const std::string& project, const std::string& authorization,
                             const std::string& collection, const std::string& query_json) {
  json::value query;
  if (!query_json.empty()) {
    boost::system::error_code ec;
    query = json::parse(query_json, ec);
    if (ec) return {400, "invalid query: " + ec.message()};
    if (!query.is_object()) return {400, "invalid query: not an object"};
  }
  std::vector<Condition> conds;
  json::object projection;
  if (query.is_object()) {
    const auto& q = query.get_object();
    if (const auto* f = q.if_contains("filter")) {
      if (auto err = ParseFilter(*f, conds); !err.empty()) return {400, "invalid query: " + err};
    }
    if (const auto* p = q.if_contains("project")) {
      if (!p->is_object()) return {400, "invalid query: project must be an object"};
      projection = p->get_object();
    }
  }

  std::shared_ptr<Project> p;
  {
    std::lock_guard lock(mu_);
    auto pit = projects_.find(project);
    if (pit != projects_.end()) p = pit->second;
  }
  if (!p || authorization != p->token_type + " " + p->access_token) {
    return {401, "invalid token"};
  }
  std::lock_guard lock(*p->mu);
  Collection& c = collection == "model" ? p->models : p->nodes;

  // Key order is part of the signature, so {"a": 1, "b": 1} and {"b": 1, "a": 1} are cached apart.
  // Slot i of a cache belongs to document i.
  std::string signature = json::serialize(projection);
  auto& cached = c.cache[signature];
  if (!cached) cached = std::make_shared<std::vector<std::string>>(c.docs.size());

  // The matching documents first, so that the answer (tens of MB for a large project) is
  // allocated once instead of regrown and copied while it is assembled.
  std::vector<std::uint32_t> hits;
  // Two for the brackets, then one per hit for a comma: texts of 10 and 20 bytes give 2 + 11 + 21
  // = 34, enough for the 33 written.
  std::size_t size = 2;
  std::size_t indexed = 0;
  for (std::uint32_t i : Positions(c, conds, &indexed)) {
    if (!Matches(c.docs[i], conds, indexed)) continue;
    std::string& text = (*cached)[i];
    // Empty means not built yet, which works because even an empty object serialises to "{}".
    if (text.empty()) text = Projected(c.docs[i], projection);
    hits.push_back(i);
    size += text.size() + 1;
  }
  SearchResult r;
  r.body.reserve(size);
  r.body.push_back('[');
  for (std::uint32_t i : hits) {
    if (r.count++ > 0) r.body.push_back(',');
    r.body += (*cached)[i];
  }
  r.body.push_back(']');
  return r;
}

std::vector<std::string> GeneratedColumns(std::size_t columns) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < columns; ++k) names.push_back(fmt::format("DEV{:02}", k + 1));
  return names;
}

namespace {

// An id shaped like the platform's: 24 hexadecimal digits, the same for the same seed, kind
// and number.
std::string PlatformId(unsigned seed, char kind, std::size_t n) {
  // Each step is reversible (an addition, XORs with a right shift, multiplications by odd
  // numbers), so different inputs give different outputs.
  auto mix = [](std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  // The seed starts at bit 40, the kind fills bits 32 to 39 and the number lies below, so ids stay
  // distinct while `n` fits in 32 bits and the seed in 24.
  std::uint64_t a = mix((std::uint64_t{seed} << 40) ^ (std::uint64_t(kind) << 32) ^ n);
  std::uint64_t b = mix(a ^ n);
  return fmt::format("{:016x}{:08x}", a, static_cast<std::uint32_t>(b));
}

}  // namespace

// Equal options give equal projects. The random generator is drawn from once per well, in order,
// so an extra draw would change the records of later wells.
Project Generate(const GenerateOptions& opt) {
  Project p;
  p.token_type = opt.token_type;
  p.access_token = opt.access_token;
  std::mt19937 rng(opt.seed);

  const json::array enums = {"1", "2", "3", "4"};
  const json::array titles = {"抽油机", "电泵", "螺杆泵", "自喷"};
  auto model = [](std::string id, std::string name) {
    return json::object{{"id", id},
                        {"name", name},
                        {"custom", json::object{}},
                        {"device", json::object{{"tags", json::array{}}}}};
  };
  // Model numbers are shared out here: 0 for lever points, 1 for wells, 2 and up for the columns.
  const std::string lever_model = PlatformId(opt.seed, 'm', 0);
  const std::string well_model = PlatformId(opt.seed, 'm', 1);
  auto column_model = [&](std::size_t k) { return PlatformId(opt.seed, 'm', 2 + k); };
  p.models.docs.push_back(model(lever_model, "杠点"));
  auto well = model(well_model, "采油井");
  well["custom"] = json::object{
      {"schema", json::object{{"properties",
                               json::object{{"record", json::object{{"enum1", enums},
                                                                    {"enum_title1", titles}}}}}}}};
  well["device"] = json::object{{"tags", json::array{json::object{{"name", "pressure"}}}}};
  p.models.docs.push_back(well);
  auto columns = GeneratedColumns(opt.columns);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    p.models.docs.push_back(model(column_model(k), columns[k]));
  }

  // Names as field staff write them: area, block and number.
  static const char* const kAreas[] = {"东一", "东二", "西一", "西二", "南区", "北区"};
  auto lever_id = [&](std::size_t g) { return PlatformId(opt.seed, 'g', g); };
  auto lever_name = [&](std::size_t g) {
    return fmt::format("{}作业区{:04}号杠点", kAreas[g % 6], g);
  };
  auto well_id = [&](std::size_t w) { return PlatformId(opt.seed, 'w', w); };
  auto well_name = [&](std::size_t w) {
    return fmt::format("{}区块{}-{:05}井", kAreas[w % 6], w % 37, w);
  };
  auto ref = [](std::string id, std::string name) {
    return json::object{{"id", id}, {"name", name}};
  };
  auto node = [](std::string id, std::string name, json::object model, json::array parent,
                 std::string record) {
    return json::object{{"id", id},
                        {"name", name},
                        {"model", std::move(model)},
                        {"parent", std::move(parent)},
                        {"custom", json::object{{"record", record},
                                                {"installer", "field team 3"},
                                                {"installDate", "2024-05-17"}}},
                        {"createTime", "2024-05-17T08:00:00Z"}};
  };
  auto& nodes = p.nodes.docs;
  nodes.reserve(opt.lever_points + opt.wells * (1 + opt.devices));
  for (std::size_t g = 0; g < opt.lever_points; ++g) {
    nodes.push_back(node(lever_id(g), lever_name(g), ref(lever_model, "杠点"), {}, ""));
  }
  for (std::size_t w = 0; w < opt.wells; ++w) {
    json::array parents;
    if (opt.lever_points > 0) {
      // With 2000 lever points, well 9 gets 9 and 10, and well 1999 gets 1999 and, wrapping round,
      // 0. With just one, the second parent would repeat the first, hence the check below.
      std::size_t g = w % opt.lever_points;
      parents.push_back(ref(lever_id(g), lever_name(g)));
      if (w % 10 == 9 && opt.lever_points > 1) {
        std::size_t g2 = (g + 1) % opt.lever_points;
        parents.push_back(ref(lever_id(g2), lever_name(g2)));
      }
    }
    // Draws 1 to 5 while the enumeration ends at 4, so some wells carry a record that has no
    // title.
    nodes.push_back(node(well_id(w), well_name(w), ref(well_model, "采油井"), std::move(parents),
                         fmt::format("{}", 1 + rng() % (enums.size() + 1))));
  }
  for (std::size_t w = 0; w < opt.wells; ++w) {
    for (std::size_t d = 0; d < opt.devices; ++d) {
      // With 10 columns, well 0 gets columns 0, 3, 6 and 9, and well 1 gets 7, 0, 3 and 6. The
      // check for no columns avoids a remainder by zero.
      std::size_t k = columns.empty() ? 0 : (w * 7 + d * 3) % columns.size();
      json::object m = columns.empty() ? ref(PlatformId(opt.seed, 'm', 1000), "other")
                                       : ref(column_model(k), columns[k]);
      // Each well has a block of 64 numbers (well 3 with d = 2 gives 194), so ids are distinct
      // only up to 64 devices per well.
      nodes.push_back(node(PlatformId(opt.seed, 'd', w * 64 + d),
                           fmt::format("{}-{:05}-{}号设备", well_name(w), w, d + 1), std::move(m),
                           json::array{ref(well_id(w), well_name(w))}, ""));
    }
  }
  return p;
}

// Copies the documents into the layout that Dataset::Load reads, so the result can be loaded
// again.
json::value ProjectToJson(const std::string& name, const Project& p) {
  json::array models, nodes;
  for (const auto& d : p.models.docs) models.push_back(d);
  for (const auto& d : p.nodes.docs) nodes.push_back(d);
  return json::object{
      {"projects",
       json::object{{name, json::object{{"token", json::object{{"tokenType", p.token_type},
                                                               {"accessToken", p.access_token}}},
                                        {"models", std::move(models)},
                                        {"nodes", std::move(nodes)}}}}}};
}

}  // namespace platform_sim
