// The service log captured for one scope: while a LogCapture lives, every line the logger
// writes is kept in it, and when it goes (however the test ends) the log goes back to
// standard error, the logger's default. Header-only, for test binaries that link the logger
// (and Boost.JSON, where they read the lines as JSON).
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/logger/logger.h"

namespace test_support {

// The lines written so far. Safe for concurrent use.
class LogLines : public service::logger::Output {
 public:
  service::util::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Asks a LogCapture for JSON lines at the debug level.
struct JSONLines {};

class LogCapture {
 public:
  // The lines as the logger is set to write them.
  LogCapture() { service::logger::SetOutput(lines_); }
  // Every line in JSON, down to the debug level; the text form (the logger's default) and
  // the level as found come back at the end.
  explicit LogCapture(JSONLines) : json_(true), level_(service::logger::GetLevel()) {
    service::logger::SetFormatter(service::logger::Format::kJSON);
    service::logger::SetLevel(service::logger::Level::kDebug);
    service::logger::SetOutput(lines_);
  }
  ~LogCapture() {
    service::logger::SetOutput(service::logger::StderrOutput());
    if (json_) {
      service::logger::SetFormatter(service::logger::Format::kText);
      service::logger::SetLevel(level_);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, as one text.
  std::string text() const {
    std::string all;
    for (const auto& l : lines_->lines()) all += l;
    return all;
  }
  // Every line so far, parsed (JSON lines only).
  std::vector<boost::json::object> Lines() const {
    std::vector<boost::json::object> v;
    for (const auto& l : lines_->lines()) v.push_back(boost::json::parse(l).as_object());
    return v;
  }
  // The parsed lines whose message starts with `prefix`.
  std::vector<boost::json::object> With(const std::string& prefix) const {
    std::vector<boost::json::object> v;
    for (auto& o : Lines()) {
      if (std::string(o["msg"].as_string()).starts_with(prefix)) v.push_back(o);
    }
    return v;
  }
  void Clear() { lines_->clear(); }

 private:
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  bool json_ = false;
  service::logger::Level level_{};
};

// The value of `key` in a parsed line: a string as it is, anything else as JSON text,
// "<absent>" when the line has no such key.
inline std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "<absent>";
  if (it->value().is_string()) return std::string(it->value().as_string());
  return boost::json::serialize(it->value());
}

}  // namespace test_support
