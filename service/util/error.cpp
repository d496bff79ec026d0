#include "service/util/error.h"

#include <boost/stacktrace.hpp>
#include <variant>

namespace service::util {

struct Error::RawStack {
  std::variant<boost::stacktrace::stacktrace, std::string> frames;
};

namespace {
const std::string kEmpty;

std::string Render(const boost::stacktrace::stacktrace& st) {
  std::string out;
  for (const auto& frame : st) {
    if (!out.empty()) out += '\n';
    std::string name = frame.name();
    out += name.empty() ? fmt::format("{}", frame.address()) : name;
    out += "\n\t";
    std::string file = frame.source_file();
    out += file.empty() ? std::string("??:0") : fmt::format("{}:{}", file, frame.source_line());
  }
  return out;
}
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::WithStack(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->stack = std::make_shared<RawStack>(RawStack{boost::stacktrace::stacktrace(1, 64)});
  return Error(std::move(impl));
}

Error ErrorWithStackText(std::string message, std::string stack_text) {
  return Error::WithStackText(std::move(message), std::move(stack_text));
}

Error Error::WithStackText(std::string message, std::string stack_text) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  if (!stack_text.empty()) impl->stack = std::make_shared<RawStack>(RawStack{std::move(stack_text)});
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::MakePayload(std::string message, std::any payload) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->payload = std::move(payload);
  return Error(std::move(impl));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

std::string Error::Stack() const {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (!p->stack) continue;
    if (const auto* text = std::get_if<std::string>(&p->stack->frames)) return *text;
    return Render(std::get<boost::stacktrace::stacktrace>(p->stack->frames));
  }
  return {};
}

std::string Error::Verbose() const {
  if (!impl_) return {};
  std::string stack = Stack();
  if (stack.empty()) return impl_->message;
  return impl_->message + "\n" + stack;
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

std::string CaptureStack(int skip) {
  return Render(boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64));
}

}  // namespace service::util
