// platform-sim: a stand-in for the platform's REST services, for tests, the demo and the
// benchmarks. It serves the model and node searches from a JSON data set, checks each
// project's token, keeps a log of the requests it answered and injects faults on demand.
//
//   platform-sim serve [--port N] [--port-file F] [--data F]... [--generate k=v,...]...
//                      [--latency-ms N]
//   platform-sim generate [project=P] [token=T] [levers=N] [wells=N] [devices=N]
//                         [columns=N] [seed=N]            (writes a data set to stdout)
//   platform-sim sheet FILE.xlsx [--json]   prints a downloaded ledger's first sheet, as an
//                                           aligned table or as a JSON array of rows
//
// Control endpoints (loopback only, for tests):
//   GET  /_sim/requests   the logged platform requests as a JSON array; DELETE clears them
//   POST /_sim/faults     {"path": "core/node", "query": "", "status": 500, "body": "...",
//                          "delay_ms": 0, "malformed": false, "times": 1}  (times -1: every
//                          request; "query": only queries containing that text)
//   DELETE /_sim/faults   removes every fault
//   POST /_sim/projects   a data set document, merged into the served projects
//   GET  /_sim/stats      {"answered_bytes": N}: the bytes of search answers sent so far
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/platform-sim/dataset.h"
#include "tools/platform-sim/sheet.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A prepared disturbance for matching requests. The defaults disturb nothing: status 200 with no
// body, delay or malformation lets the normal search answer go out.
struct Fault {
  std::string path;
  std::string query;  // only requests whose "query" parameter contains this text
  int status = 200;
  std::string body;
  int delay_ms = 0;
  bool malformed = false;
  int times = 1;
};

// One instance is shared by reference among all session threads. `latency_ms` needs no lock
// because it is set while the arguments are read, before the first session starts; the data set
// does its own locking.
struct State {
  platform_sim::Dataset data;
  int latency_ms = 0;
  std::mutex mu;  // guards log and faults
  json::array log;
  std::deque<Fault> faults;
  std::atomic<std::uint64_t> answered_bytes{0};  // bodies of successful searches
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a space and "%41" to 4 * 16 + 1 = 65, the letter A. An incomplete or
// non-hexadecimal escape such as "%4" or "%zz" is copied as it stands, not rejected.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" inside a value does not end it. A
// repeated key keeps its last value, and a key without "=" maps to an empty one.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    std::string key = FormDecode(part.substr(0, eq));
    out[key] = eq == std::string_view::npos ? "" : FormDecode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Leaves keep-alive and the content length unset; Session fills them in for every response just
// before writing.
Response Text(const Request& req, int status, std::string body,
              std::string type = "text/plain; charset=utf-8") {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

// Takes the first match in the order the faults were added and uses up one of its times, under one
// lock, so two requests at once cannot both take the last use. An empty `path` or `query` matches
// everything.
std::optional<Fault> TakeFault(State& st, std::string_view path, std::string_view query) {
  std::lock_guard lock(st.mu);
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (path.find(it->path) == std::string_view::npos) continue;
    if (query.find(it->query) == std::string_view::npos) continue;
    // The copy must come first, since the erase below destroys the entry. With times 2 the first
    // match leaves 1 and the second removes it; a count that is not positive never runs out.
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) st.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Answers the control endpoints. Parse errors and wrongly typed values throw and come back as 400
// with the reason, so a mistake in a test's setup shows up at once.
Response Control(State& st, const Request& req, std::string_view path) {
  try {
    if (path == "/_sim/requests") {
      std::lock_guard lock(st.mu);
      if (req.method() == http::verb::delete_) {
        st.log.clear();
        return Text(req, 204, "");
      }
      return Text(req, 200, json::serialize(st.log), "application/json");
    }
    if (path == "/_sim/stats") {
      return Text(req, 200,
                  json::serialize(json::object{{"answered_bytes", st.answered_bytes.load()}}),
                  "application/json");
    }
    if (path == "/_sim/faults") {
      if (req.method() == http::verb::delete_) {
        std::lock_guard lock(st.mu);
        st.faults.clear();
        return Text(req, 204, "");
      }
      // The fault is complete before the lock is taken, so bad input leaves the queue as it was
      // and other requests do not wait for the parsing.
      auto v = json::parse(req.body()).as_object();
      Fault f;
      if (auto* p = v.if_contains("path")) f.path = json::value_to<std::string>(*p);
      if (auto* p = v.if_contains("query")) f.query = json::value_to<std::string>(*p);
      if (auto* p = v.if_contains("status")) f.status = json::value_to<int>(*p);
      if (auto* p = v.if_contains("body")) f.body = json::value_to<std::string>(*p);
      if (auto* p = v.if_contains("delay_ms")) f.delay_ms = json::value_to<int>(*p);
      if (auto* p = v.if_contains("malformed")) f.malformed = p->as_bool();
      if (auto* p = v.if_contains("times")) f.times = json::value_to<int>(*p);
      std::lock_guard lock(st.mu);
      st.faults.push_back(std::move(f));
      return Text(req, 204, "");
    }
    if (path == "/_sim/projects" && req.method() == http::verb::post) {
      // Needs no lock on `st.mu`: Dataset guards its own table. A project whose name is already
      // served is replaced as a whole.
      st.data.Load(json::parse(req.body()));
      return Text(req, 204, "");
    }
  } catch (const std::exception& e) {
    return Text(req, 400, std::string("bad control request: ") + e.what());
  }
  return Text(req, 404, "not found");
}

// Takes a request through fixed stages: control endpoints branch off first and are not logged,
// then come the log entry, the general latency, a fault and finally the search. Requests that end
// in a fault, 401 or 404 are therefore in the log as well.
Response Handle(State& st, const Request& req) {
  std::string_view target = req.target();
  auto qpos = target.find('?');
  std::string_view path = target.substr(0, qpos);
  auto params = ParseQuery(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));
  if (path.starts_with("/_sim/")) return Control(st, req, path);

  std::string project = "default";
  if (auto it = req.find("x-request-project"); it != req.end()) project = it->value();
  std::string auth;
  if (auto it = req.find(http::field::authorization); it != req.end()) auth = it->value();
  {
    json::object headers;
    for (const auto& h : req) {
      std::string name(h.name_string());
      // Lower case lets a test look a header up without knowing how the client spelt it. The cast
      // matters because tolower is undefined for negative char values. If a header is repeated,
      // the last value stays.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      headers[name] = std::string_view(h.value());
    }
    json::object entry{{"method", std::string_view(req.method_string())},
                       {"target", target},
                       {"path", path},
                       {"headers", std::move(headers)}};
    if (auto it = params.find("query"); it != params.end()) entry["query"] = it->second;
    // The block ends the lock before the sleeps below, so a slow request does not hold up others,
    // and a test can see a request in the log while its answer is still delayed.
    std::lock_guard lock(st.mu);
    st.log.push_back(std::move(entry));
  }

  if (st.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(st.latency_ms));
  auto query_param = params.find("query");
  // The fault is matched against the decoded "query" parameter, not the raw target, so its text is
  // written without URL escapes.
  auto fault =
      TakeFault(st, path, query_param == params.end() ? std::string_view() : query_param->second);
  if (fault && fault->delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  }
  // A fault with only a delay, such as {"delay_ms": 500}, falls through here and gets the real
  // answer late. A malformed one falls through too, because it needs a real answer to spoil.
  if (fault && !fault->malformed && (fault->status != 200 || !fault->body.empty())) {
    return Text(req, fault->status, fault->body);
  }

  std::string collection;
  if (path == "/core/model" || path == "/core/model/") collection = "model";
  if (path == "/core/node" || path == "/core/node/") collection = "node";
  if (collection.empty() || req.method() != http::verb::get) return Text(req, 404, "not found");

  auto q = params.find("query");
  auto r = st.data.Search(project, auth, collection, q == params.end() ? "" : q->second);
  if (r.status != 200) return Text(req, r.status, r.body);
  // Keeps the first half and ends it after a key's colon, so the text cannot parse as JSON, while
  // the status is still 200 and the count header still gives the full number of hits.
  if (fault && fault->malformed) r.body = r.body.substr(0, r.body.size() / 2) + "{\"id\":";
  // Counted after any truncation, so the total follows the bodies as sent, and before Session
  // writes them.
  st.answered_bytes += r.body.size();
  Response res = Text(req, 200, std::move(r.body), "application/json; charset=utf-8");
  res.set("count", std::to_string(r.count));
  return res;
}

// Serves one connection on its own thread with blocking calls, until the client closes, an error
// occurs or keep-alive ends.
void Session(State& st, tcp::socket sock) {
  beast::error_code ec;
  // Lives outside the loop because a read may already take in bytes of the next request, which the
  // next round must find. The parser, in contrast, handles a single message and is made anew each
  // time.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    // Searches carry their query in the URL: an "$in" over 100,000 ids is megabytes long.
    parser.header_limit(256 * 1024 * 1024);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    Request req = parser.release();
    Response res;
    // An exception leaving a detached thread would end the whole process, so a failure becomes a
    // 500 answer to this one request.
    try {
      res = Handle(st, req);
    } catch (const std::exception& e) {
      res = Text(req, 500, std::string("simulator failure: ") + e.what());
    }
    res.keep_alive(req.keep_alive());
    // Sets the content length from the body, so it must follow the last change to the body.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

// Each string may hold several pairs, so "wells=10,levers=2" and two separate arguments mean the
// same. Later pairs override earlier ones. The split is at the first "=", so a value may contain
// "=" but no comma.
platform_sim::GenerateOptions ParseGenerate(const std::vector<std::string>& kvs) {
  platform_sim::GenerateOptions o;
  for (const auto& kv : kvs) {
    std::stringstream ss(kv);
    std::string item;
    while (std::getline(ss, item, ',')) {
      auto eq = item.find('=');
      if (eq == std::string::npos) throw std::runtime_error("expected key=value: " + item);
      std::string k = item.substr(0, eq), v = item.substr(eq + 1);
      auto num = [&] { return static_cast<std::size_t>(std::stoull(v)); };
      if (k == "project")
        o.project = v;
      else if (k == "token")
        o.access_token = v;
      else if (k == "type")
        o.token_type = v;
      else if (k == "levers")
        o.lever_points = num();
      else if (k == "wells")
        o.wells = num();
      else if (k == "devices")
        o.devices = num();
      else if (k == "columns")
        o.columns = num();
      else if (k == "seed")
        o.seed = static_cast<unsigned>(num());
      else
        throw std::runtime_error("unknown generator option: " + k);
    }
  }
  return o;
}

// Returns the exit code: 2 for wrong usage, 1 when the file cannot be opened or read, 0 on
// success.
int Sheet(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--json")) {
    std::cerr << "usage: platform-sim sheet FILE.xlsx [--json]\n";
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::cerr << "platform-sim: cannot open " << args[0] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  xlsx_sheet::Workbook wb;
  std::string error;
  if (!xlsx_sheet::Read(ss.str(), wb, error)) {
    std::cerr << "platform-sim: " << args[0] << ": " << error << "\n";
    return 1;
  }
  // A second argument can only be "--json" here, as the check at the top refused anything else.
  if (args.size() == 2) {
    json::array rows;
    for (const auto& r : wb.rows) rows.emplace_back(json::value_from(r));
    std::cout << json::serialize(json::object{{"sheets", json::value_from(wb.sheet_names)},
                                              {"rows", std::move(rows)}})
              << "\n";
  } else {
    std::cout << xlsx_sheet::Table(wb.rows);
  }
  return 0;
}

int Usage() {
  std::cerr << "usage: platform-sim serve [--host H] [--port N] [--port-file F] [--data F]...\n"
               "                          [--generate k=v,...]... [--latency-ms N]\n"
               "       platform-sim generate [project=P] [token=T] [levers=N] [wells=N]\n"
               "                             [devices=N] [columns=N] [seed=N]\n"
               "       platform-sim sheet FILE.xlsx [--json]\n";
  return 2;
}

}  // namespace

// Runs generate and sheet to completion, while serve accepts connections until an exception ends
// it. Errors thrown while reading arguments, loading data or binding the port are printed and give
// exit code 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  try {
    if (args[0] == "generate") {
      auto opt = ParseGenerate({args.begin() + 1, args.end()});
      std::cout << json::serialize(
                       platform_sim::ProjectToJson(opt.project, platform_sim::Generate(opt)))
                << "\n";
      return 0;
    }
    if (args[0] == "sheet") return Sheet({args.begin() + 1, args.end()});
    if (args[0] != "serve") return Usage();
    State st;
    std::string host = "127.0.0.1", port_file;
    unsigned short port = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // Moves `i` on to the value, so the loop does not take that value for an option. Options act
      // in the order given: a later --data or --generate replaces a project of the same name.
      auto next = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::runtime_error(args[i] + " needs a value");
        return args[++i];
      };
      if (args[i] == "--host") {
        host = next();
      } else if (args[i] == "--port") {
        port = static_cast<unsigned short>(std::stoi(next()));
      } else if (args[i] == "--port-file") {
        port_file = next();
      } else if (args[i] == "--latency-ms") {
        st.latency_ms = std::stoi(next());
      } else if (args[i] == "--data") {
        std::string file = next();
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open data set " + file);
        std::stringstream ss;
        ss << in.rdbuf();
        boost::system::error_code ec;
        auto doc = json::parse(ss.str(), ec);
        if (ec) throw std::runtime_error("data set " + file + ": " + ec.message());
        st.data.Load(doc);
      } else if (args[i] == "--generate") {
        auto opt = ParseGenerate({next()});
        st.data.AddProject(opt.project, platform_sim::Generate(opt));
      } else {
        return Usage();
      }
    }
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address(host), port});
    // Port 0 asks the system for a free port, so the real number is known only after binding.
    port = acceptor.local_endpoint().port();
    if (!port_file.empty()) {
      // The stream is a temporary, closed at the end of this statement. Renaming the finished file
      // means a waiting test never reads half a number, and since the acceptor is already
      // listening, it can connect as soon as the file appears.
      std::ofstream(port_file + ".tmp") << port << "\n";
      std::rename((port_file + ".tmp").c_str(), port_file.c_str());
    }
    // endl flushes, so a parent process reading through a pipe sees the line at once.
    std::cout << "platform-sim listening on " << host << ":" << port << std::endl;
    for (;;) {
      tcp::socket sock(ioc);
      acceptor.accept(sock);
      // The socket moves into the thread, which owns it from then on; `mutable` allows moving it
      // out of the capture again. `st` is captured by reference and must outlive the sessions.
      std::thread([&st, s = std::move(sock)]() mutable { Session(st, std::move(s)); }).detach();
    }
  } catch (const std::exception& e) {
    std::cerr << "platform-sim: " << e.what() << "\n";
    return 1;
  }
}
