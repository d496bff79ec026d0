// An ordered list of HTTP header fields with case-blind name lookup.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::web::engine {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of `name` by one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace service::web::engine
