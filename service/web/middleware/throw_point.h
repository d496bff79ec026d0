// Where an exception was thrown, for the recovery line's stack.
//
// Every throw in the process records the return addresses of its throw point, keyed by the
// thrown object, in a small ring of the throwing thread. The recovery handler, catching on
// the same thread, looks its exception up there. A rethrow ("throw;") keeps the record of the
// original throw; an exception carried over from another thread (std::rethrow_exception) or
// pushed out of the ring by many later throws is not found.
//
// Thread-safe: each thread sees only its own records.
#pragma once

#include <cstdint>
#include <typeinfo>
#include <vector>

namespace service::web::middleware {

// The return addresses of the latest throw on this thread of an object of type `type` at
// `object` (any address when `object` is null), the throwing function's frame first; empty
// when there is no such record.
std::vector<uintptr_t> ThrowPoint(const void* object, const std::type_info* type);

}  // namespace service::web::middleware
