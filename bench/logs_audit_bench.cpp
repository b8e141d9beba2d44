// The audit log routes on the default 8 MiB window of realistic ModSecurity
// events, side by side with their floors, rounds alternating so that machine
// noise hits all alike; medians and ratios are printed.
//
//  1. GeoIP off: /waf/audit/summary and /waf/timeline (and, for the record,
//     the summary with a filter, which converts every event of the window)
//     against the floor of reading the same window (one positioned read)
//     and parsing every line with Boost.JSON; also against simdjson.
//  2. Peak resident memory of a fresh agent across one audit request.
//  3. GeoIP on (MaxMind's test databases, the real mmdblookup): the summary
//     (addresses of the newest 200 events) and the summary with a country
//     filter (every address of the window), against the mmdblookup runs
//     they need run one after another, and the same runs on a pool of four.
//
// usage: logs_audit_bench <agent binary> <audit log> <events in window>
//                         <database dir> [rounds] [geo rounds (0: none)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/median.hpp"
#include "bench/support/mmdblookup_runs.hpp"
#include "tests/support/agent.hpp"
#include "tests/support/process_memory.hpp"

#ifdef GW_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using gatewarden::benchsupport::BareLookupRuns;
using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;
using gatewarden::testsupport::Agent;
using gatewarden::testsupport::AgentOptions;

constexpr int64_t kWindow = 8 * 1048576;  // the audit log's default MaxReadBytes
const std::string kApi = "/gatewarden/api/v1";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The window as the agent reads it: the last kWindow bytes in one
// positioned read, the first (partial) line dropped.
std::string readWindow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  ::fstat(fd, &st);
  const int64_t start = st.st_size > kWindow ? st.st_size - kWindow : 0;
  std::string buf(static_cast<std::size_t>(st.st_size - start), '\0');
  std::size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(start) + static_cast<off_t>(have));
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(have);
  if (start > 0) buf.erase(0, buf.find('\n') + 1);
  return buf;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > pos) f(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Floor: read the window and parse every line into a Boost.JSON value
// (one parser reused, each value in a monotonic arena of its own).
std::size_t boostFloor(const std::string& path) {
  const std::string text = readWindow(path);
  std::size_t objects = 0;
  boost::json::parser p;
  unsigned char arena[64 * 1024];
  forEachLine(text, [&](std::string_view line) {
    boost::json::monotonic_resource mr(arena, sizeof arena);
    p.reset(&mr);
    boost::system::error_code ec;
    p.write(line.data(), line.size(), ec);
    if (!ec) {
      boost::json::value v = p.release();
      if (v.is_object()) ++objects;
    }
  });
  return objects;
}

#ifdef GW_HAVE_SIMDJSON
const std::string kSimdjson = simdjson::get_active_implementation()->name();

// Floor for the record: the same window through simdjson's document stream.
std::size_t simdjsonFloor(const std::string& path) {
  const simdjson::padded_string text(readWindow(path));
  simdjson::dom::parser parser;
  std::size_t objects = 0;
  simdjson::dom::document_stream docs;
  if (parser.parse_many(text).get(docs)) return 0;
  for (auto doc : docs) {
    simdjson::dom::object o;
    if (!doc.get(o)) ++objects;
  }
  return objects;
}
#else
const std::string kSimdjson;  // not installed: no simdjson floor
std::size_t simdjsonFloor(const std::string&) { return 0; }
#endif

// The client addresses of the window's objects, newest first.
std::vector<std::string> clientsNewestFirst(const std::string& path) {
  std::vector<std::string> out;
  forEachLine(readWindow(path), [&](std::string_view line) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return;
    const boost::json::value* ip = v.at("transaction").as_object().if_contains("client_ip");
    out.push_back(ip && ip->is_string() ? std::string(ip->as_string()) : "");
  });
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> distinct(const std::vector<std::string>& v, std::size_t firstN) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < v.size() && i < firstN; ++i) {
    if (seen.insert(v[i]).second) out.push_back(v[i]);
  }
  return out;
}

// Every address's runs, on `workers` threads (each address's runs in order).
void lookupAll(const std::string& dir, const std::vector<std::string>& ips, std::size_t workers) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < ips.size();) BareLookupRuns(dir, ips[i]);
  };
  std::vector<std::thread> pool;
  for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

std::string yaml(const std::string& log, const std::string& dbDir) {
  return "geoip:\n  countryDb: " + dbDir + "/GeoLite2-Country-Test.mmdb\n  cityDb: " + dbDir +
         "/GeoLite2-City-Test.mmdb\n  asnDb: " + dbDir +
         "/GeoLite2-ASN-Test.mmdb\nlogs:\n  accessLogAnalytics:\n    path: /nonexistent/access.jsonl\n"
         "  wafAuditLogAnalytics:\n    path: " + log + "\n";
}

// One GET on a fresh connection, read until the agent closes it. No time
// limit (a thousand lookups on a loaded machine take their time), and no
// half-close: the agent takes a client that stops sending for one that has
// gone away and cancels the request's lookups.
std::string get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// The request's wall time over HTTP; the answer must be 200.
double timed(const Agent& agent, const std::string& target) {
  auto t0 = Clock::now();
  const std::string answer = get(agent.port(), target);
  auto t1 = Clock::now();
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) {
    // Thrown, not exited: the agents are stopped on the way out.
    throw std::runtime_error(target + " answered: " + answer.substr(0, 200));
  }
  return ms(t1 - t0);
}

}  // namespace

int run(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

int run(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <agent binary> <audit log> <events in window> <database dir> [rounds] [geo rounds]\n",
                 argv[0]);
    return 2;
  }
  const std::string agentBin = argv[1], log = argv[2], dbDir = argv[4];
  const long inWindow = std::atol(argv[3]);
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 15;
  const int geoRounds = argc > 6 ? std::atoi(argv[6]) : 1;

  // ---- 1. GeoIP off: summary and timeline against reading + parsing the window.
  {
    Agent agent({.configYaml = yaml(log, "/nonexistent"), .program = agentBin});
    const std::string check = agent.Get(kApi + "/waf/audit/page?limit=1").body;
    if (check.find("\"totalAvailableInWindow\": " + std::to_string(inWindow) + ",") == std::string::npos ||
        boostFloor(log) != static_cast<std::size_t>(inWindow) ||
        (!kSimdjson.empty() && simdjsonFloor(log) != static_cast<std::size_t>(inWindow))) {
      std::fprintf(stderr, "the agent and the floors do not read the same %ld events\n", inWindow);
      return 1;
    }
    std::vector<double> summary, timeline, filtered, floorBoost, floorSimd;
    for (int i = 0; i < rounds; ++i) {
      summary.push_back(timed(agent, kApi + "/waf/audit/summary"));
      timeline.push_back(timed(agent, kApi + "/waf/timeline"));
      filtered.push_back(timed(agent, kApi + "/waf/audit/summary?status=403"));
      auto t0 = Clock::now();
      boostFloor(log);
      auto t1 = Clock::now();
      simdjsonFloor(log);
      auto t2 = Clock::now();
      floorBoost.push_back(ms(t1 - t0));
      floorSimd.push_back(ms(t2 - t1));
    }
    const double s = Median(summary), t = Median(timeline), f = Median(filtered), b = Median(floorBoost);
    double j = Median(floorSimd);
    std::printf("audit window: 8 MiB, %ld events, GeoIP off, %d rounds (medians)\n", inWindow, rounds);
    std::printf("  floor, read + Boost.JSON parse of every line: %8.1f ms\n", b);
    if (kSimdjson.empty()) {
      std::printf("  (simdjson is not installed: no simdjson floor)\n");
      j = 0;
    } else {
      std::printf("  floor, read + simdjson parse_many (%s):%*s%8.1f ms\n", kSimdjson.c_str(),
                  static_cast<int>(9 - std::min<std::size_t>(9, kSimdjson.size())), "", j);
    }
    std::printf("  /waf/audit/summary over HTTP:                 %8.1f ms  %.2fx Boost.JSON floor  %.2fx simdjson  (target <= 1.5x)\n",
                s, s / b, s / j);
    std::printf("  /waf/timeline over HTTP:                      %8.1f ms  %.2fx Boost.JSON floor  %.2fx simdjson  (target <= 1.5x)\n",
                t, t / b, t / j);
    std::printf("  for the record, summary?status=403 (every event converted and matched):\n");
    std::printf("                                                %8.1f ms  %.2fx Boost.JSON floor  %.2fx simdjson\n", f,
                f / b, f / j);
  }

  // ---- 2. Peak resident memory of a fresh agent across one request.
  {
    std::printf("peak resident memory of a fresh agent across one request (8 MiB window; target <= 32 MiB):\n");
    const char* targets[] = {"/waf/audit/summary", "/waf/timeline", "/waf/audit/summary?status=403&recent=1",
                             "/waf/audit/page?limit=200", "/waf/incidents/page?limit=200&offset=1000"};
    for (const char* target : targets) {
      Agent agent({.configYaml = yaml(log, "/nonexistent"), .program = agentBin});
      const long idle = gatewarden::testsupport::RssOf(agent.pid()).peak;
      timed(agent, kApi + target);
      const long peak = gatewarden::testsupport::RssOf(agent.pid()).peak;
      std::printf("  %-44s idle %5.1f MiB, peak %5.1f MiB (%.2fx the window)\n", target, idle / 1024.0,
                  peak / 1024.0, peak / 1024.0 / 8.0);
    }
  }

  // ---- 3. GeoIP on: the lookups against the mmdblookup runs they need.
  if (geoRounds > 0) {
    Agent agent({.configYaml = yaml(log, dbDir), .program = agentBin});
    const std::vector<std::string> clients = clientsNewestFirst(log);
    const std::vector<std::string> newest = distinct(clients, 200);  // the summary's 200 events
    const std::vector<std::string> all = distinct(clients, clients.size());
    // Some clients lie in ranges the test databases know.
    const std::string probe = agent.Get(kApi + "/waf/audit/summary").body;
    if (probe.find("\"GB\"") == std::string::npos && probe.find("\"SE\"") == std::string::npos) {
      std::fprintf(stderr, "the agent did not look the clients up:\n%s\n", probe.substr(0, 2000).c_str());
      return 1;
    }
    std::vector<double> summary, filtered, seqNewest, seqAll, poolNewest, poolAll;
    for (int i = 0; i < geoRounds; ++i) {
      summary.push_back(timed(agent, kApi + "/waf/audit/summary"));
      auto t0 = Clock::now();
      lookupAll(dbDir, newest, 1);
      auto t1 = Clock::now();
      lookupAll(dbDir, newest, 4);
      auto t2 = Clock::now();
      filtered.push_back(timed(agent, kApi + "/waf/audit/summary?country=ZZ"));
      auto t3 = Clock::now();
      lookupAll(dbDir, all, 1);
      auto t4 = Clock::now();
      lookupAll(dbDir, all, 4);
      auto t5 = Clock::now();
      seqNewest.push_back(ms(t1 - t0));
      poolNewest.push_back(ms(t2 - t1));
      seqAll.push_back(ms(t4 - t3));
      poolAll.push_back(ms(t5 - t4));
    }
    const double s = Median(summary), sn = Median(seqNewest), pn = Median(poolNewest);
    const double f = Median(filtered), sa = Median(seqAll), pa = Median(poolAll);
    std::printf("GeoIP on, %zu distinct clients in the window, %d rounds (medians), %u cores\n", all.size(), geoRounds,
                std::thread::hardware_concurrency());
    std::printf("  /waf/audit/summary: looks up the %zu clients of its 200 events (%zu mmdblookup runs)\n",
                newest.size(), newest.size() * 10);
    std::printf("    agent %8.1f ms | the runs one after another %8.1f ms | on 4 threads %8.1f ms\n", s, sn, pn);
    std::printf("    ratio agent/sequential floor %.2fx (gain of the pool %.2fx)\n", s / sn, sn / s);
    std::printf("  /waf/audit/summary?country=ZZ: looks up all %zu clients (%zu runs)\n", all.size(),
                all.size() * 10);
    std::printf("    agent %8.1f ms | the runs one after another %8.1f ms | on 4 threads %8.1f ms\n", f, sa, pa);
    std::printf("    ratio agent/sequential floor %.2fx (gain of the pool %.2fx)\n", f / sa, sa / f);
  }
  return 0;
}
