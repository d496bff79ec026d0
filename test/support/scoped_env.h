// Environment variables for one scope: set or removed on the way in, and on the way out the
// caller's values (or their absence) come back, whichever way the scope ends. Setting TZ
// also re-reads the zone (tzset) on the way in and on the way out.
//
// Not thread-safe: the environment is process-wide, so change it only while no other thread
// of the test reads it.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Each pair sets a variable; a nullopt value removes it.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) Put(name, value);
  }
  ~ScopedEnv() { Restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) { Put(name, value); }
  void Unset(const std::string& name) { Put(name, std::nullopt); }

  // Puts back what was there before the first change of each variable, latest first.
  void Restore() {
    bool zone = false;
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      Apply(it->first, it->second);
      zone = zone || it->first == "TZ";
    }
    saved_.clear();
    if (zone) tzset();
  }

 private:
  void Put(const std::string& name, const std::optional<std::string>& value) {
    bool seen = false;
    for (const auto& s : saved_) seen = seen || s.first == name;
    if (!seen) {
      const char* was = std::getenv(name.c_str());
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    Apply(name, value);
    if (name == "TZ") tzset();
  }
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
