// The simulator's data: per project a token, models and nodes, and the search over them
// with the filter forms the platform supports for this service (field equality and "$in",
// matching a reference's "id"), "project" projection and "withCount".
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform_sim {

struct Collection {
  std::vector<boost::json::object> docs;
  // Serialised projections, cached per projection signature; built on first use.
  std::map<std::string, std::shared_ptr<std::vector<std::string>>> cache;
  // Per filter key, the documents (ascending positions) offering each string value, as a
  // platform's database index would; built on the first search by that key.
  std::map<std::string, std::unordered_map<std::string, std::vector<std::uint32_t>>> index;
};

struct Project {
  std::string token_type;
  std::string access_token;
  Collection models;
  Collection nodes;
  // Guards the projection caches; one per project so projects are served in parallel.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

struct SearchResult {
  int status = 200;
  std::string body;
  std::size_t count = 0;
};

class Dataset {
 public:
  // Reads {"projects": {"<name>": {"token": {"tokenType", "accessToken"}, "models": [...],
  // "nodes": [...]}}}. Throws std::runtime_error with a clear text on malformed input.
  void Load(const boost::json::value& doc);
  // Adds (or replaces) one project.
  void AddProject(const std::string& name, Project project);

  // Answers a search on "model" or "node" for a project. `authorization` is the request's
  // header; `query_json` the decoded "query" parameter (empty: match everything).
  SearchResult Search(const std::string& project, const std::string& authorization,
                      const std::string& collection, const std::string& query_json);

 private:
  std::mutex mu_;  // guards the project table
  std::map<std::string, std::shared_ptr<Project>> projects_;
};

// A synthetic project of the shape the ledger reads: lever points, wells under one lever
// point (every tenth well under two), `devices` devices per well spread over `columns`
// column models named DEV01.., and a well model with an enumerated attribute. Ids are
// shaped like the platform's (24 hexadecimal digits) and names are of a realistic length, so
// that answers and workbooks have the size a real project's have.
struct GenerateOptions {
  std::string project = "default";
  std::string token_type = "Bearer";
  std::string access_token = "token";
  std::size_t lever_points = 2000;
  std::size_t wells = 100000;
  std::size_t devices = 4;
  std::size_t columns = 10;
  unsigned seed = 1;
};
Project Generate(const GenerateOptions& opt);
// The generated project as a data-set document (for inspection or reuse).
boost::json::value ProjectToJson(const std::string& name, const Project& p);
// The column names a generated project uses, in order.
std::vector<std::string> GeneratedColumns(std::size_t columns);

}  // namespace platform_sim
