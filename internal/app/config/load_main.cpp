// Loads and prints a configuration file as the service's start-up does, then exits 0.
// Tests use it to observe the failure line and exit status without starting a service.
#include <cstdio>

#include "internal/app/config/config.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <config file>...\n", argv[0]);
    return 2;
  }
  app::config::MustLoad(std::vector<std::string>(argv + 1, argv + argc));
  app::config::PrintWithJSON();
  return 0;
}
