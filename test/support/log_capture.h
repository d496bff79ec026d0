// The service log captured for one scope: while a LogCapture lives, every line the logger
// writes is kept in it, and when it goes (however the test ends) the log goes back to
// standard error, the logger's default. Header-only, for test binaries that link the logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/logger/logger.h"

namespace test_support {

// The lines written so far, as one text. Safe for concurrent use.
class LogLines : public service::logger::Output {
 public:
  service::util::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class LogCapture {
 public:
  LogCapture() { service::logger::SetOutput(lines_); }
  ~LogCapture() { service::logger::SetOutput(service::logger::StderrOutput()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return lines_->text(); }

 private:
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

}  // namespace test_support
