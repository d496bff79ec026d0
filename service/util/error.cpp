/*
 * Builds shared, read-only error nodes and turns recorded call stacks into text on demand. Each
 * factory fills a fresh Impl and hands it over as a pointer to const, so copying or wrapping an
 * Error shares nodes instead of duplicating them. Stack() walks from the outermost node along the
 * causes. Raw addresses go through Render and ResolveAddresses, which asks dladdr for the module
 * and addr2line for the source line, while ready text is returned as it is. Resolving starts child
 * processes, so reading a stack costs far more than recording one.
 */
#include "service/util/error.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <variant>

namespace service::util {

// Holds either frames still to be resolved or text resolved beforehand; Stack() chooses its path
// by the alternative that is set.
struct Error::RawStack {
  std::variant<boost::stacktrace::stacktrace, std::string> frames;
};

namespace {
const std::string kEmpty;

// The shell has no escape inside single quotes, so a quote closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string Render(const boost::stacktrace::stacktrace& st) {
  std::vector<uintptr_t> pcs;
  for (const auto& frame : st) pcs.push_back(reinterpret_cast<uintptr_t>(frame.address()));
  std::string out;
  for (const StackFrame& f : ResolveAddresses(pcs)) {
    if (!out.empty()) out += '\n';
    out += f.function.empty() ? fmt::format("0x{:x}", f.pc) : f.function;
    out += "\n\t";
    out += f.file.empty() ? std::string("??:0") : fmt::format("{}:{}", f.file, f.line);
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
  // Skips one frame, this function, so that the trace starts at the caller, and keeps at most 64
  // frames.
  impl->stack = std::make_shared<RawStack>(RawStack{boost::stacktrace::stacktrace(1, 64)});
  return Error(std::move(impl));
}

Error ErrorWithStackText(std::string message, std::string stack_text) {
  return Error::WithStackText(std::move(message), std::move(stack_text));
}

Error Error::WithStackText(std::string message, std::string stack_text) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Empty text records no stack, so Stack() goes on to the cause instead of stopping here with
  // nothing.
  if (!stack_text.empty())
    impl->stack = std::make_shared<RawStack>(RawStack{std::move(stack_text)});
  return Error(std::move(impl));
}

Error Error::Wrap(const Error& cause, std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Sharing the node matters to Is(), which compares node addresses.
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

// The outermost recorded stack wins; those of deeper causes are not shown.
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

std::vector<StackFrame> ResolveAddresses(const std::vector<uintptr_t>& pcs) {
  std::vector<StackFrame> frames;
  std::map<std::string, std::vector<std::pair<size_t, uintptr_t>>> by_module;
  for (uintptr_t pc : pcs) {
    StackFrame f;
    f.pc = pc;
    Dl_info info{};
    // A return address minus one lies inside the calling line.
    if (pc != 0 && dladdr(reinterpret_cast<void*>(pc - 1), &info) != 0 &&
        info.dli_fname != nullptr) {
      // The frame's index is kept because grouping by module loses the call order.
      by_module[info.dli_fname].emplace_back(frames.size(),
                                             pc - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase));
      // Fallback name, replaced below when addr2line knows a better one.
      if (info.dli_sname != nullptr) f.function = info.dli_sname;
    }
    frames.push_back(std::move(f));
  }
  for (const auto& [module, addrs] : by_module) {
    std::string cmd = "addr2line -C -f -e " + ShellQuote(module);
    for (const auto& [i, off] : addrs) cmd += fmt::format(" 0x{:x}", off);
    cmd += " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) continue;
    auto read_line = [p]() -> std::optional<std::string> {
      std::string s;
      int c;
      while ((c = std::fgetc(p)) != EOF && c != '\n') s.push_back(static_cast<char>(c));
      if (c == EOF && s.empty()) return std::nullopt;
      return s;
    };
    // With -f, addr2line prints two lines per address, function then location, in the order asked.
    // If output ends early, the remaining frames keep what dladdr gave them.
    for (const auto& [i, off] : addrs) {
      auto fn = read_line();
      auto loc = read_line();
      if (!fn || !loc) break;
      StackFrame& f = frames[i];
      if (*fn != "??") f.function = *fn;
      size_t colon = loc->rfind(':');
      if (colon != std::string::npos && loc->substr(0, colon) != "??") {
        f.file = loc->substr(0, colon);
        // Parsing stops at the first non-digit, so a trailing note after the number does no harm.
        f.line = std::strtoul(loc->c_str() + colon + 1, nullptr, 10);
      }
    }
    ::pclose(p);
  }
  return frames;
}

std::string CaptureStack(int skip) {
  return Render(boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64));
}

}  // namespace service::util
