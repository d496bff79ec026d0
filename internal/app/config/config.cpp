#include "internal/app/config/config.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "service/config/loader/decode.h"

namespace app::config {

Config C;

namespace loader = service::config::loader;
using service::util::Error;

Error Load(const std::vector<std::string>& paths, Config& out, const loader::EnvLookup& env) {
  auto tree = loader::Load(paths, env);
  if (!tree.ok()) {
    return Error::Wrap(tree.error(), "Fatal error config file: " + tree.error().Message());
  }
  Config c;
  if (auto err = loader::Decode(*tree, c)) {
    return Error::Wrap(err, "unable to decode into struct: " + err.Message());
  }
  out = std::move(c);
  return {};
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    if (Error err = Load(paths, C)) {
      time_t now = time(nullptr);
      tm local{};
      localtime_r(&now, &local);
      char stamp[32];
      strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
      std::fprintf(stderr, "%s %s\n", stamp, err.Message().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
  });
}

std::string PrintText(const Config& c) {
  Config shown = c;
  for (std::string* p : {&shown.Redis.Password, &shown.MQTT.Password, &shown.RabbitMQ.Password}) {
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
