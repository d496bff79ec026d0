/*
 * Matches requests against registered routes and runs the handler chain that belongs to the
 * result. Registration flows from a group through Handle to AddRoute, which stores the pattern cut
 * into segments with a chain already joined from middleware and handlers. ServeHTTP tries its
 * outcomes in a fixed order: a matching route, a trailing-slash redirect, 405, then 404. Lookup is
 * a linear scan that keeps the most specific match. Middleware must be added before the routes and
 * groups it should cover, because chains are copied at that moment.
 */
#include "service/web/engine/engine.h"

#include <cstdio>
#include <map>

namespace service::web::engine {

namespace {

// Process-wide and shared by all engines. It is read when an engine is built, a route is added or
// a redirect is sent, so SetMode must run before the constructor to silence the warning there.
std::string g_mode = "debug";

bool Debug() { return g_mode == "debug"; }

// Joins with exactly one slash at the seam: "/" and "items" give "/items", "/quorv/" and "/excel"
// give "/quorv/excel". A trailing slash in rel is kept, since it makes a different route.
std::string JoinPaths(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out += rel;
  return out.empty() ? "/" : out;
}

// Empty segments are kept, so a trailing slash stays visible: "/a/" gives "a" and "", and "/"
// gives one empty segment. A path without a leading slash gives no segments at all, which Find
// treats as no match. The views point into the caller's path and must not outlive it.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

util::Error SetMode(const std::string& mode) {
  if (mode.empty()) {
    g_mode = "debug";
  } else if (mode == "debug" || mode == "release" || mode == "test") {
    g_mode = mode;
  } else {
    // g_mode is not touched here, so a rejected value leaves the previous mode in force.
    return util::Error::New("router mode unknown: " + mode +
                            " (available mode: debug release test)");
  }
  return {};
}

const std::string& Mode() { return g_mode; }

// One route: its pattern split into segments. A segment is static, ":name" or "*name"
// (last only).
struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;
  HandlersChain chain;
};

struct Engine::Tree {
  std::vector<Route> routes;
};

namespace {

// Rank of a match, lower is more specific: static < param < catch-all, segment by segment.
using Rank = std::vector<int>;

// Walks pattern and path segments side by side, filling params and rank as it goes. Both are
// cleared first but may be left half filled on failure, so they count only when the result is
// true.
bool Match(const Route& r, const std::vector<std::string_view>& parts,
           std::vector<std::pair<std::string, std::string>>* params, Rank* rank,
           std::string_view path) {
  params->clear();
  rank->clear();
  size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const std::string& seg = r.segments[i];
    if (!seg.empty() && seg.front() == '*') {
      // The rest of the path from the slash in front of this segment on.
      size_t offset = 0;
      for (size_t k = 0; k < i; ++k) offset += 1 + parts[k].size();
      if (i >= parts.size()) return false;  // "/a/*x" needs at least "/a/"
      params->emplace_back(seg.substr(1), std::string(path.substr(offset)));
      rank->push_back(2);
      return true;
    }
    if (i >= parts.size()) return false;
    if (!seg.empty() && seg.front() == ':') {
      // A parameter needs at least one character, so "/items/" does not match "/items/:id".
      if (parts[i].empty()) return false;
      params->emplace_back(seg.substr(1), std::string(parts[i]));
      rank->push_back(1);
    } else {
      if (seg != parts[i]) return false;
      rank->push_back(0);
    }
  }
  // Path segments left over mean the pattern is only a prefix of the path, which is no match.
  return i == parts.size();
}

// The result points into the routes vector and is invalidated when a route is added. params may be
// null and is left alone when nothing matches.
const Route* Find(const std::vector<Route>& routes, const std::string& method,
                  std::string_view path, std::vector<std::pair<std::string, std::string>>* params) {
  auto parts = Split(path);
  if (parts.empty()) return nullptr;
  const Route* best = nullptr;
  Rank best_rank, rank;
  std::vector<std::pair<std::string, std::string>> p;
  for (const Route& r : routes) {
    if (r.method != method) continue;
    if (!Match(r, parts, &p, &rank, path)) continue;
    // Ranks compare lexicographically, so the leftmost difference decides: "/items/new" ranks
    // {0,0} and beats "/items/:id" with {0,1}. The comparison is strict, so among equal ranks the
    // route registered first wins.
    if (best == nullptr || rank < best_rank) {
      best = &r;
      best_rank = rank;
      if (params) *params = p;
    }
  }
  return best;
}

}  // namespace

// Takes a copy of this group's handlers, so a later Use on the parent does not reach the new
// group.
RouterGroup RouterGroup::Group(const std::string& relative_path, HandlersChain handlers) {
  HandlersChain chain = handlers_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), std::move(chain));
}

void RouterGroup::Use(HandlerFunc middleware) { handlers_.push_back(std::move(middleware)); }

void RouterGroup::Handle(const std::string& method, const std::string& relative_path,
                         HandlersChain handlers) {
  // The chain is fixed here: group handlers first, then the route's own. A later Use affects only
  // routes registered after it.
  HandlersChain chain = handlers_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  engine_->AddRoute(method, JoinPaths(base_path_, relative_path), std::move(chain));
}

Engine::Engine() : RouterGroup(this, "/", {}), tree_(std::make_unique<Tree>()) {
  if (Debug()) {
    std::printf(
        "[router-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n");
    std::fflush(stdout);
  }
}

// Defined here because unique_ptr needs the complete Tree type to destroy it, and the header only
// declares it.
Engine::~Engine() = default;

// Hides RouterGroup::Use rather than overriding it. The extra step keeps the two chains for
// unmatched requests in line with the middleware list.
void Engine::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  Rebuild404405();
}

void Engine::NoRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  Rebuild404405();
}

void Engine::NoMethod(HandlersChain handlers) {
  no_method_ = std::move(handlers);
  Rebuild404405();
}

// Rebuilds both chains from scratch, so Use, NoRoute and NoMethod may be called in whichever
// order.
void Engine::Rebuild404405() {
  all_no_route_ = handlers_;
  all_no_route_.insert(all_no_route_.end(), no_route_.begin(), no_route_.end());
  all_no_method_ = handlers_;
  all_no_method_.insert(all_no_method_.end(), no_method_.begin(), no_method_.end());
}

void Engine::AddRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  Route r;
  r.method = method;
  r.pattern = path;
  // Segments are copied into strings, because the views from Split refer to the caller's path and
  // the route outlives it.
  for (auto s : Split(path)) r.segments.emplace_back(s);
  r.chain = std::move(chain);
  if (Debug()) {
    std::printf("[router-debug] %-6s %-25s --> (%zu handlers)\n", method.c_str(), path.c_str(),
                r.chain.size());
    std::fflush(stdout);
  }
  tree_->routes.push_back(std::move(r));
}

std::string Engine::RouteOf(const std::string& method, std::string_view path) const {
  const Route* r = Find(tree_->routes, method, path, nullptr);
  return r != nullptr ? r->pattern : std::string();
}

std::vector<std::string> Engine::Routes() const {
  std::vector<std::string> out;
  for (const Route& r : tree_->routes) out.push_back(r.method + " " + r.pattern);
  return out;
}

void Engine::ServeHTTP(Context& c) const {
  const std::string& method = c.Method();
  const std::string& path = c.Path();
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* r = Find(tree_->routes, method, path, &params)) {
    c.Reset(&r->chain, r->pattern, std::move(params));
    c.Next();
    return;
  }
  // A route that differs only by a trailing slash: redirect, without middleware.
  if (method != "CONNECT" && path != "/" && !path.empty()) {
    // Toggles the final slash: "/a/" becomes "/a" and "/a" becomes "/a/". Only the request's own
    // method is looked up, so another method's route does not cause a redirect.
    std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(tree_->routes, method, alt, nullptr) != nullptr) {
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
      // POST.
      int code = method == "GET" ? 301 : 307;
      // The location is built from the path as sent, so it stays escaped.
      std::string_view raw = c.RequestURI();
      raw = raw.substr(0, raw.find('?'));
      // A target in another form, such as an absolute URL, falls back to the decoded path.
      if (!raw.starts_with("/")) raw = path;
      std::string location(raw);
      if (!location.empty() && location.back() == '/') {
        location.pop_back();
      } else {
        location.push_back('/');
      }
      if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
      if (Debug()) {
        std::printf("[router-debug] redirecting request %d: %s --> %s\n", code, path.c_str(),
                    location.c_str());
        std::fflush(stdout);
      }
      c.Header("Location", location);
      c.Status(code);
      if (method == "GET" || method == "HEAD") {
        c.Header("Content-Type", "text/html; charset=utf-8");
        c.Write("<a href=\"" + HTMLEscape(location) + "\">" +
                (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
      } else {
        c.MutableResponse().written = true;
      }
      return;
    }
  }
  // The routes serve here only as a source of other method names; Find does the matching, and the
  // first method that reaches the path settles on 405.
  for (const Route& r : tree_->routes) {
    if (r.method == method) continue;
    if (Find(tree_->routes, r.method, path, nullptr) != nullptr) {
      c.Reset(&all_no_method_, "", {});
      // Set before the chain runs, so that handlers can read the status.
      c.Status(405);
      c.Next();
      // The default text is used only if the chain wrote nothing and kept the status. A handler
      // that merely sets another status therefore gets no text added.
      if (!c.Written() && c.StatusCode() == 405) {
        c.Header("Content-Type", "text/plain");
        c.Write("405 method not allowed");
      }
      return;
    }
  }
  c.Reset(&all_no_route_, "", {});
  c.Status(404);
  c.Next();
  if (!c.Written() && c.StatusCode() == 404) {
    c.Header("Content-Type", "text/plain");
    c.Write("404 page not found");
  }
}

Response Engine::Serve(Request request) const {
  Context c(std::move(request));
  ServeHTTP(c);
  // The context is local, so its response is moved out before it goes away.
  return std::move(c.MutableResponse());
}

}  // namespace service::web::engine
