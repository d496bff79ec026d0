// Test helper: collects the process logger's lines as parsed JSON objects.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/logger/logger.h"

namespace service::testing {

class LogCapture {
 public:
  LogCapture() : out_(std::make_shared<Out>()), level_(logger::GetLevel()) {
    logger::SetFormatter(logger::Format::kJSON);
    logger::SetLevel(logger::Level::kDebug);
    logger::SetOutput(out_);
  }
  // Back to the logger's defaults (the level as found), for the tests that follow.
  ~LogCapture() {
    logger::SetOutput(logger::StderrOutput());
    logger::SetFormatter(logger::Format::kText);
    logger::SetLevel(level_);
  }
  // Every line so far, parsed.
  std::vector<boost::json::object> Lines() const {
    std::lock_guard<std::mutex> lock(out_->mu);
    std::vector<boost::json::object> v;
    for (const auto& l : out_->lines) v.push_back(boost::json::parse(l).as_object());
    return v;
  }
  // The lines whose message starts with `prefix`.
  std::vector<boost::json::object> With(const std::string& prefix) const {
    std::vector<boost::json::object> v;
    for (auto& o : Lines()) {
      if (std::string(o["msg"].as_string()).starts_with(prefix)) v.push_back(o);
    }
    return v;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(out_->mu);
    out_->lines.clear();
  }

 private:
  struct Out : logger::Output {
    util::Error Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
      return {};
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Out> out_;
  logger::Level level_;
};

inline std::string Str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return "<absent>";
  if (it->value().is_string()) return std::string(it->value().as_string());
  return boost::json::serialize(it->value());
}

}  // namespace service::testing
