// Finding and reading the configuration file, and environment overrides.
//
// Each path "dir/name.ext" adds its (expanded, absolute) directory to the search list and
// makes "name" the base name and "ext" the format. The file found is the first of
// dir/name.<ext> for each supported extension in order, else dir/name, in the first
// directory that has one; it is parsed in the format of the path given, whatever its own
// extension. Keys are lower-cased, then every leaf present in the file may be replaced by the
// environment variable named after its dotted path in upper case (HTTP.PORT), when that is
// set and not empty; when it is not, the same name with underscores for the dots (HTTP_PORT).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/loader/parse.h"
#include "service/util/error.h"

namespace service::config::loader {

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct Source {
  std::string name;                      // base name looked for
  std::string format;                    // parser used
  std::vector<std::string> directories;  // search list, in order
};

// Works out the search from the given paths. Fails for a file name without a dot or
// without a base name.
util::Result<Source> Resolve(const std::vector<std::string>& paths, const EnvLookup& env);

// The path of the file to read, or the "Config File %q Not Found in %q" error (with a hint to
// write "./" when the path named no directory).
util::Result<std::string> Find(const Source& source);

// Resolve, Find, read, parse, lower-case the keys and apply the environment overrides.
util::Result<Tree> Load(const std::vector<std::string>& paths, const EnvLookup& env = ProcessEnv);

// Replaces each leaf of `tree` (keys already lower-case) by the environment's value.
void ApplyEnvOverrides(Tree& tree, const EnvLookup& env);

// A directory from a path, expanded: a leading $HOME becomes the home directory, $VAR and
// ${VAR} their values, and a relative result is made absolute and normal.
std::string ExpandDirectory(std::string_view dir, const EnvLookup& env);

// Quotes a string as "..." with backslash escapes, a list as ["a" "b"].
std::string Quote(std::string_view s);
std::string Quote(const std::vector<std::string>& list);

}  // namespace service::config::loader
