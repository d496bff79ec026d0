// Writes the hostile requests of the end-to-end test into a directory, one file each, as the
// seed corpus of web_request_fuzz.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "test/support/hostile_requests.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  int i = 0;
  for (const auto& r : test_support::HostileRequests()) {
    std::string name;
    for (char c : r.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    std::ofstream out(std::string(argv[1]) + "/hostile-" + std::to_string(i++) + "-" + name,
                      std::ios::binary);
    out << r.bytes;
    if (!out) {
      std::perror(argv[1]);
      return 1;
    }
  }
  return 0;
}
