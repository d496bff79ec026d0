/*
 * Turns a configuration file and environment overrides into a typed record in stages: the loader
 * builds a tree, a level name in it becomes a number, unknown keys are listed, and the tree is
 * decoded. `LoadOnce` runs this once per process into `C` and keeps the outcome, so `C` and the
 * unknown keys are to be read only after it has returned. Printing works on a copy, which keeps
 * the password mask out of `C`.
 */
#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "service/config/loader/decode.h"
#include "service/logger/logger.h"

namespace app::config {

Config C;

namespace loader = service::config::loader;
using service::util::Error;

namespace {

// Log.Level written as a name ("debug") becomes its number; other text is left for the
// decoder to refuse. True when the level is text that is no name of a level.
bool NumberLevelName(loader::Tree& tree) {
  // The tree is searched by lower-case keys, whatever spelling the file uses.
  auto* log = tree.if_contains("log");
  if (log == nullptr || !log->is_object()) return false;
  auto* level = log->get_object().if_contains("level");
  if (level == nullptr || !level->is_string()) return false;
  if (auto n = service::config::LogLevelByName(level->get_string())) {
    *level = *n;
    return false;
  }
  return true;
}

constexpr const char* kLevelHint =
    "; a level is a number from 0 to 6 or one of panic, fatal, error, warn, warning, info, "
    "debug, trace";

std::vector<std::string> unknown_keys;  // of the file MustLoad read

}  // namespace

Error Load(const std::vector<std::string>& paths, Config& out, const loader::EnvLookup& env,
           std::vector<std::string>* unknown) {
  auto tree = loader::Load(paths, env);
  if (!tree.ok()) return Error::Wrap(tree.error(), kFileErrorPrefix + tree.error().Message());
  // This must come before decoding, which takes only a number for the level.
  const bool odd_level = NumberLevelName(*tree);
  if (unknown != nullptr) *unknown = loader::UnknownKeys<Config>(*tree);
  // Decoding goes into a local record, so `out` keeps its old content when a value is refused.
  Config c;
  if (auto err = loader::Decode(*tree, c)) {
    std::string text = kDecodeErrorPrefix + err.Message();
    // An odd level may stand beside another bad value, so the hint is added only when the error is
    // about the level itself.
    if (odd_level && err.Message().find("Log.Level:") != std::string::npos) text += kLevelHint;
    return Error::Wrap(err, text);
  }
  out = std::move(c);
  return {};
}

const Error ErrLoad = Error::New("configuration not loaded");

Error LoadOnce(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // Kept across calls so that later callers get the first call's result.
  static Error failure;
  std::call_once(once, [&] {
    if (Error err = Load(paths, C, loader::ProcessEnv, &unknown_keys)) {
      failure = Error::Wrap(ErrLoad, err.Message());
    }
  });
  return failure;
}

void ReportLoadError(const Error& err) { service::logger::PlainStderrLine(err.Message()); }

void MustLoad(const std::vector<std::string>& paths) {
  if (Error err = LoadOnce(paths)) {
    ReportLoadError(err);
    std::exit(1);
  }
}

const std::vector<std::string>& UnknownKeys() { return unknown_keys; }

std::string PrintText(const Config& c) {
  Config shown = c;
  for (std::string* p : {&shown.Redis.Password, &shown.MQTT.Password, &shown.RabbitMQ.Password}) {
    // An empty password stays empty, so the print-out still tells whether one is set.
    if (!p->empty()) *p = kPasswordMask;
  }
  auto text = service::util::json::MarshalIndent(shown, "", " ");
  if (!text.ok()) return "[CONFIG] JSON marshal error: " + text.error().Message();
  return *text + "\n";
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  std::string text = PrintText(C);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace app::config
