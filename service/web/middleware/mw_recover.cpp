#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/util/strings/strings.h"
#include "service/web/middleware/middleware.h"
#include "service/web/middleware/throw_point.h"
#include "service/web/webx/webx.h"

namespace service::web::middleware {

namespace {

// An exception that remembers where it was thrown.
class PanicException : public std::runtime_error {
 public:
  PanicException(const std::string& what, boost::stacktrace::stacktrace st)
      : std::runtime_error(what), stack(std::move(st)) {}
  boost::stacktrace::stacktrace stack;
};

constexpr size_t kMaxFrames = 64;

// The function name as the stack text shows it: everything up to the last "/" and then up
// to the first "." dropped, "·" turned into ".".
std::string FunctionName(std::string name) {
  if (name.empty()) return "???";
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
  for (size_t pos = name.find("·"); pos != std::string::npos; pos = name.find("·", pos + 1)) {
    name.replace(pos, std::string_view("·").size(), ".");
  }
  return name;
}

std::vector<uintptr_t> Addresses(const boost::stacktrace::stacktrace& st) {
  std::vector<uintptr_t> pcs;
  for (const auto& frame : st) {
    if (pcs.size() >= kMaxFrames) break;
    pcs.push_back(reinterpret_cast<uintptr_t>(frame.address()));
  }
  return pcs;
}

// "file:line (0xpc)\n\tfunction: source line\n" per frame, from the first frame outward.
std::string StackText(const std::vector<uintptr_t>& pcs) {
  std::string out;
  std::string last_file;
  std::vector<std::string> lines;
  bool have_lines = false;
  for (const util::StackFrame& f : util::ResolveAddresses(pcs)) {
    out += fmt::format("{}:{} (0x{:x})\n", f.file.empty() ? "???" : f.file, f.line, f.pc);
    if (f.file != last_file || f.file.empty()) {
      last_file = f.file;
      lines.clear();
      std::ifstream in(f.file);
      have_lines = !f.file.empty() && in.good();
      for (std::string l; have_lines && std::getline(in, l);) lines.push_back(l);
    }
    if (!have_lines) continue;
    std::string src = (f.line >= 1 && f.line <= lines.size())
                          ? std::string(util::strings::Trim(lines[f.line - 1]))
                          : std::string("???");
    out += fmt::format("\t{}: {}\n", FunctionName(f.function), src);
  }
  return out;
}

// The stack where the exception being handled was thrown; where that is not known (it came
// from another thread), the stack here.
std::string ThrownStackText(const void* object) {
  std::vector<uintptr_t> pcs = ThrowPoint(object, abi::__cxa_current_exception_type());
  if (pcs.empty()) pcs = Addresses(boost::stacktrace::stacktrace(1, kMaxFrames));
  return StackText(pcs);
}

}  // namespace

void Panic(const std::string& what) {
  // Skip this function's own frame: the stack starts at the caller.
  throw PanicException(what, boost::stacktrace::stacktrace(1, kMaxFrames));
}

engine::HandlerFunc RecoveryMiddleware() {
  return [](engine::Context& c) {
    std::string value;
    std::string stack;
    try {
      c.Next();
      return;
    } catch (const PanicException& e) {
      value = e.what();
      stack = StackText(Addresses(e.stack));
    } catch (const std::exception& e) {
      value = e.what();
      // The thrown object itself, whichever base it was caught by.
      stack = ThrownStackText(dynamic_cast<const void*>(&e));
    } catch (...) {
      value = "unknown exception";
      stack = ThrownStackText(nullptr);
    }
    logger::WithContext(c.RequestContext()).WithField("stack", stack).Errorf("[panic]: {}", value);
    // Whatever the failed handler had put into the answer is replaced by the error answer.
    engine::Response& res = c.MutableResponse();
    res.ClearBody();
    res.written = false;
    for (const char* h : {"Content-Type", "Content-Length", "Content-Disposition", "Content-Range",
                          "Last-Modified", "Accept-Ranges"}) {
      res.headers.Del(h);
    }
    webx::ResError(c, errors::ErrInternalServer);
  };
}

}  // namespace service::web::middleware
