/*
 * Carries log details in a context and turns them into the first fields of a log entry. Each value
 * is stored under the address of a private key and read back by that same address, with an empty
 * value when absent. WithContext gathers them all and adds the process-wide version, which a mutex
 * guards.
 */
#include <atomic>
#include <mutex>

#include "service/logger/logger.h"

namespace service::logger {
namespace {

// Private keys: only this module can store or read these values.
const char traceIDKey = 0;
const char userIDKey = 0;
const char tagKey = 0;
const char stackKey = 0;

std::mutex version_mu;
// Returns a reference, so callers hold version_mu for as long as they use it.
std::string& Version() {
  // Never freed, so code that logs while static objects are being destroyed still finds a live
  // string.
  static std::string* v = new std::string();
  return *v;
}

std::string StringValue(const contextx::Context& ctx, const void* key) {
  const std::string* v = ctx.Get<std::string>(key);
  return v ? *v : std::string();
}

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard<std::mutex> lock(version_mu);
  Version() = std::move(version);
}

contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string trace_id) {
  return ctx.WithValue(&traceIDKey, std::move(trace_id));
}
contextx::Context NewUserIDContext(const contextx::Context& ctx, std::string user_id) {
  return ctx.WithValue(&userIDKey, std::move(user_id));
}
contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag) {
  return ctx.WithValue(&tagKey, std::move(tag));
}
contextx::Context NewStackContext(const contextx::Context& ctx, util::Error stack) {
  return ctx.WithValue(&stackKey, std::move(stack));
}

std::string FromTraceIDContext(const contextx::Context& ctx) {
  return StringValue(ctx, &traceIDKey);
}
std::string FromUserIDContext(const contextx::Context& ctx) { return StringValue(ctx, &userIDKey); }
std::string FromTagContext(const contextx::Context& ctx) { return StringValue(ctx, &tagKey); }
util::Error FromStackContext(const contextx::Context& ctx) {
  const util::Error* v = ctx.Get<util::Error>(&stackKey);
  return v ? *v : util::Error();
}

Entry WithContext(const contextx::Context& ctx) {
  Fields fields;
  {
    std::lock_guard<std::mutex> lock(version_mu);
    // Added even when empty, unlike the context fields below, which are left out.
    fields.emplace("version", Version());
  }
  if (auto v = FromTraceIDContext(ctx); !v.empty()) fields.emplace("trace_id", std::move(v));
  if (auto v = FromUserIDContext(ctx); !v.empty()) fields.emplace("user_id", std::move(v));
  if (auto v = FromTagContext(ctx); !v.empty()) fields.emplace("tag", std::move(v));
  // Only an error that tests true is added, as its verbose text rather than the error itself.
  if (auto err = FromStackContext(ctx)) fields.emplace("stack", err.Verbose());
  return Entry(std::move(fields));
}

}  // namespace service::logger
