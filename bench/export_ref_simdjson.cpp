// Reference for the export benchmark: one simdjson on-demand pass over saved platform
// answers, extracting the fields the ledger reads (id, name, model id and name, parent ids
// and names, custom.record) into records.
//   export_ref_simdjson ANSWER.json...
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Times a bare parse that fills records from JSON arrays, one array per file named on the command
// line. Each object is walked once, in the order its fields appear; other keys are passed over and
// the wanted strings are copied into an Asset. It prints the seconds, file loading included, and
// the number of records.
struct Ref {
  std::string id, name;
};
struct Asset {
  std::string id, name, record;
  Ref model;
  std::vector<Ref> parent;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: export_ref_simdjson ANSWER.json...\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  // One parser serves all files so its buffers are reused; each document is finished before the
  // next iterate call.
  simdjson::ondemand::parser parser;
  std::size_t count = 0;
  // The records outlive the clock reading below, so freeing them is not timed.
  std::vector<std::vector<Asset>> all;
  for (int f = 1; f < argc; ++f) {
    simdjson::padded_string json;
    if (simdjson::padded_string::load(argv[f]).get(json)) {
      std::fprintf(stderr, "cannot read %s\n", argv[f]);
      return 1;
    }
    auto& out = all.emplace_back();
    simdjson::ondemand::document doc = parser.iterate(json);
    for (auto value : doc.get_array()) {
      Asset a;
      for (auto field : value.get_object()) {
        std::string_view key = field.unescaped_key();
        if (key == "id") {
          // The view points into the parser's buffer, which the next file reuses, so the text is
          // copied into the record.
          a.id = std::string_view(field.value().get_string());
        } else if (key == "name") {
          a.name = std::string_view(field.value().get_string());
        } else if (key == "model") {
          for (auto mf : field.value().get_object()) {
            std::string_view k = mf.unescaped_key();
            if (k == "id") a.model.id = std::string_view(mf.value().get_string());
            if (k == "name") a.model.name = std::string_view(mf.value().get_string());
          }
        } else if (key == "parent") {
          for (auto p : field.value().get_array()) {
            Ref r;
            for (auto pf : p.get_object()) {
              std::string_view k = pf.unescaped_key();
              if (k == "id") r.id = std::string_view(pf.value().get_string());
              if (k == "name") r.name = std::string_view(pf.value().get_string());
            }
            a.parent.push_back(std::move(r));
          }
        } else if (key == "custom") {
          for (auto cf : field.value().get_object()) {
            if (cf.unescaped_key().value() == "record") {
              auto s = cf.value().get_string();
              // A record that is null or a number leaves the field empty and the pass goes on,
              // where the unchecked conversions above would throw.
              if (!s.error()) a.record = std::string_view(s.value());
            }
          }
        }
      }
      out.push_back(std::move(a));
      ++count;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %zu\n", secs, count);
  return 0;
}
