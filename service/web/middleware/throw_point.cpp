// The throw-point records.
//
// The C++ runtime starts every throw, wherever it is compiled (our code, templates, the
// standard library's own throws such as std::out_of_range), by calling __cxa_throw. This file
// defines that function; as a definition in the executable (exported by the link option of
// this library) it comes before the standard library's, so the dynamic linker sends every
// throw here. It records the stack and goes on to the next definition, the runtime's (or a
// sanitizer's wrapper of it).
//
// Recording must work while memory is exhausted (std::bad_alloc) and on any thread, so it
// allocates nothing: the addresses go into fixed slots of a thread-local ring of plain data,
// which needs no construction and no destruction at thread exit. The walk is a raw unwind
// without symbols (a few microseconds, like the throw itself); names are resolved only when
// a recovery line is written. Throwing is the rare path: the service does not use exceptions
// for control flow.
#include "service/web/middleware/throw_point.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstdlib>

namespace service::web::middleware {

namespace {

constexpr size_t kFrames = 64;
// Throws that may come between an exception's own and its recovery: destructors and
// handlers that throw and catch while it unwinds.
constexpr size_t kSlots = 8;

struct Slot {
  const void* object;
  const std::type_info* type;
  void* frames[kFrames + 1];  // null-terminated
};

struct Ring {
  Slot slots[kSlots];
  uint64_t next;  // throws recorded on this thread
};

thread_local Ring ring;

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn NextThrow() {
  static std::atomic<ThrowFn> next{nullptr};
  ThrowFn fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (fn == nullptr) std::abort();  // no runtime to throw with: nothing else can be done
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

std::vector<uintptr_t> ThrowPoint(const void* object, const std::type_info* type) {
  const uint64_t n = ring.next;
  for (uint64_t k = 0; k < kSlots && k < n; ++k) {
    const Slot& s = ring.slots[(n - 1 - k) % kSlots];
    if (type == nullptr || s.type == nullptr || *s.type != *type) continue;
    if (object != nullptr && s.object != object) continue;
    std::vector<uintptr_t> pcs;
    for (size_t i = 0; i < kFrames && s.frames[i] != nullptr; ++i) {
      pcs.push_back(reinterpret_cast<uintptr_t>(s.frames[i]));
    }
    return pcs;
  }
  return {};
}

}  // namespace service::web::middleware

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using service::web::middleware::ring;
  auto& s = ring.slots[ring.next % service::web::middleware::kSlots];
  s.object = object;
  s.type = type;
  s.frames[0] = nullptr;
  // Skips this function: the first frame is the one that threw.
  boost::stacktrace::safe_dump_to(1, s.frames, sizeof s.frames);
  ++ring.next;
  service::web::middleware::NextThrow()(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
