#include "service/config/loader/loader.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/util/gofmt/gofmt.h"

namespace service::config::loader {

namespace {

namespace fs = std::filesystem;

// Larger files are refused rather than read: no configuration comes near it.
constexpr uintmax_t kMaxFileSize = 16u << 20;

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string HomeDir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string ExpandVariables(std::string_view s, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t next;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += s[i];
        continue;
      }
      name = s.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      if (j == i + 1) {
        out += s[i];
        continue;
      }
      name = s.substr(i + 1, j - i - 1);
      next = j;
    }
    if (auto v = env(name)) out += *v;
    i = next - 1;
  }
  return out;
}

// A regular (or linked-to regular) file exists at p. Directories do not count.
bool IsFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return util::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  // A pipe or device could block start-up for ever or never end.
  if (!S_ISREG(st.st_mode)) {
    return util::Error::New(fmt::format("open {}: not a regular file", path));
  }
  if (static_cast<uintmax_t>(st.st_size) > kMaxFileSize) {
    return util::Error::New(
        fmt::format("open {}: file is larger than {} bytes", path, kMaxFileSize));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return util::Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  return buf.str();
}

void Override(Tree& tree, const std::string& prefix, const EnvLookup& env) {
  for (auto& kv : tree) {
    std::string path =
        prefix.empty() ? std::string(kv.key()) : prefix + "." + std::string(kv.key());
    if (kv.value().is_object()) {
      Override(kv.value().get_object(), path, env);
      continue;
    }
    std::string name = path;
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto v = env(name);
    if ((!v || v->empty()) && name.find('.') != std::string::npos) {
      // Shells and unit files cannot carry a dot in a name: HTTP_PORT stands for HTTP.PORT.
      std::replace(name.begin(), name.end(), '.', '_');
      v = env(name);
    }
    if (v && !v->empty()) kv.value() = boost::json::string(*v);
  }
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::string ExpandDirectory(std::string_view dir, const EnvLookup& env) {
  std::string d(dir);
  if (d == "$HOME" || d.rfind("$HOME/", 0) == 0) d = HomeDir(env) + d.substr(5);
  d = ExpandVariables(d, env);
  fs::path p(d);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = cwd / p;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

util::Result<Source> Resolve(const std::vector<std::string>& paths, const EnvLookup& env) {
  Source src;
  src.format = "env";
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return util::Error::New(
          fmt::format("config file name {} has no extension naming its format (e.g. config.yaml)",
                      Quote(file)));
    }
    if (dot == 0) {
      return util::Error::New(
          fmt::format("config file name {} has no base name before the dot", Quote(file)));
    }
    src.name = file.substr(0, dot);
    if (dot + 1 < file.size()) src.format = file.substr(dot + 1);
    if (!dir.empty()) {
      std::string abs = ExpandDirectory(dir, env);
      if (std::find(src.directories.begin(), src.directories.end(), abs) == src.directories.end()) {
        src.directories.push_back(abs);
      }
    }
  }
  return src;
}

util::Result<std::string> Find(const Source& source) {
  for (const std::string& dir : source.directories) {
    std::string stem = dir == "/" ? "/" + source.name : dir + "/" + source.name;
    for (const std::string& ext : SupportedFormats()) {
      std::string candidate = stem + "." + ext;
      if (IsFile(candidate)) return candidate;
    }
    if (IsFile(stem)) return stem;
  }
  std::string text =
      fmt::format("Config File {} Not Found in {}", Quote(source.name), Quote(source.directories));
  // A path without a directory searches none; the current one must be named.
  if (source.directories.empty()) {
    text += fmt::format(" (a path without a directory searches none: write ./{}.{})", source.name,
                        source.format);
  }
  return util::Error::New(text);
}

void ApplyEnvOverrides(Tree& tree, const EnvLookup& env) { Override(tree, "", env); }

util::Result<Tree> Load(const std::vector<std::string>& paths, const EnvLookup& env) {
  auto src = Resolve(paths, env);
  if (!src.ok()) return src.error();
  auto file = Find(*src);
  if (!file.ok()) return file.error();
  if (!IsSupportedFormat(src->format)) {
    return util::Error::New(fmt::format("Unsupported Config Type {}", Quote(src->format)));
  }
  auto text = ReadWholeFile(*file);
  if (!text.ok()) return text.error();
  auto tree = Parse(src->format, *text);
  if (!tree.ok()) {
    return util::Error::Wrap(
        tree.error(), fmt::format("While parsing config {}: {}", *file, tree.error().Message()));
  }
  Tree lowered = LowerKeys(*tree);
  ApplyEnvOverrides(lowered, env);
  return lowered;
}

std::string Quote(std::string_view s) { return util::gofmt::Quote(s); }

std::string Quote(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += Quote(list[i]);
  }
  out += ']';
  return out;
}

}  // namespace service::config::loader
