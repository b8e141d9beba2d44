// NGINX telemetry benchmarks, each printed side by side with its floor:
//
// 1. GET /gatewarden/api/v1/nginx/live on a ~5 MiB telemetry document (1,000
//    upstream groups of 10 peers, 200 cache zones) served from loopback,
//    against the floor of fetching the same document from the same server
//    and parsing it with Boost.JSON, and that floor with the answer's
//    writing counted in: Boost.JSON serialising the agent's answer (read
//    into a Boost.JSON value once, beforehand). Rounds alternate so that
//    machine noise hits all alike; medians and their ratios are printed.
// 2. promtext::Parse on 100,000 sample lines against a plain RE2 match loop
//    over the same lines with the same pattern: lines per second and ratio.
//
// usage: nginx_bench <agent binary> [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <re2/re2.h>

#include "bench/support/median.hpp"
#include "bench/support/spawn.hpp"
#include "internal/collectors/promtext/promtext.hpp"

namespace {

using gatewarden::benchsupport::Median;

using Clock = std::chrono::steady_clock;

// Converts a steady_clock span to fractional milliseconds, the unit all the timings below are kept
// in.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the telemetry document ----

std::string telemetryDocument() {
  std::string d;
  // The finished document is about 5 MiB, so reserving 6 MiB up front keeps the many appends below
  // from reallocating and copying it.
  d.reserve(6 << 20);
  d += R"({"schema":"quorix.gatewarden.nginx.telemetry.v1",)"
       R"("module":{"name":"ngx_http_gatewarden_telemetry_module","version":"0.9.6","nginx_version":"1.25.3","build":"bench"},)"
       R"("connections":{"source":"module","fidelity":"exact","active_requests":42,"requests_total":123456789012,)"
       R"("completed_requests_total":123456789000,"bytes_in":987654321098,"bytes_out":876543210987,)"
       R"("responses":{"1xx":0,"2xx":120000000000,"3xx":2000000000,"4xx":1400000000,"5xx":56789012}},)";
  d += R"("http":{"server_zones":{)";
  // Fifty server zones; the comma goes before every entry but the first, a pattern each loop below
  // repeats to keep the JSON valid.
  for (int i = 0; i < 50; i++) {
    if (i) d += ',';
    d += "\"site" + std::to_string(i) + ".example.com\":{\"requests\":" + std::to_string(1000 + i) +
         ",\"request_time_avg\":1.50,\"bytes_out\":12345678901234567890}";
  }
  d += R"(}},"metric_zones":{"latency":{"p50":0.010,"p99":0.120}},"upstreams":{"groups":{)";
  // 1,000 upstream groups of 10 peers each give 10,000 peer objects, which make up most of the
  // document's bytes.
  for (int g = 0; g < 1000; g++) {
    if (g) d += ',';
    d += "\"backend_" + std::to_string(g) + "\":{\"zone\":\"backend_" + std::to_string(g) + "\",\"keepalive\":32,\"peers\":[";
    for (int p = 0; p < 10; p++) {
      if (p) d += ',';
      std::string n = std::to_string(g * 10 + p);
      d += "{\"peer\":\"10." + std::to_string(g / 250) + "." + std::to_string(g % 250) + "." + std::to_string(p + 1) +
           ":8080\",\"name\":\"app-" + n + "\",\"weight\":1,\"backup\":false,\"down\":" + (p == 9 && g % 50 == 0 ? "true" : "false") +
           ",\"requests\":" + std::to_string(100000 + g * 10 + p) + ",\"active\":" + std::to_string(p) +
           ",\"current_fails\":" + (p == 3 ? "1" : "0") + ",\"sent\":123456789,\"received\":987654321" +
           ",\"response_time\":0.012,\"header_time\":0.010,\"state\":\"up\",\"max_conns\":0,\"max_fails\":1" +
           ",\"fail_timeout\":\"10s\",\"slow_start\":0,\"selected\":\"2024-05-01T10:00:00Z\"" +
           ",\"ssl\":{\"handshakes\":1000,\"handshakes_failed\":2,\"session_reuses\":900}" +
           ",\"health\":{\"fails\":0,\"busy\":" + (p == 5 ? "2" : "0") +
           ",\"checks\":1200,\"unavail\":0,\"last_passed\":true,\"downtime\":0}" +
           ",\"responses\":{\"1xx\":0,\"2xx\":99000,\"3xx\":500,\"4xx\":400,\"5xx\":" + std::to_string(p == 7 ? 100 : 0) +
           ",\"total\":100000}}";
    }
    d += "]}";
  }
  d += R"(}},"cache":{"zones":{)";
  for (int z = 0; z < 200; z++) {
    if (z) d += ',';
    d += "\"zone_" + std::to_string(z) +
         "\":{\"size\":104857600,\"max_size\":1073741824,\"cold\":false,\"responses\":{\"hit\":7000,\"miss\":2000,"
         "\"bypass\":50,\"expired\":100,\"stale\":10,\"updating\":5,\"revalidated\":3,\"dynamic\":400}}";
  }
  // Closes the cache zones, then the cache object, then limits, then the root object.
  d += R"(},"statuses":{"HIT":1400000,"MISS":400000,"BYPASS":10000,"EXPIRED":20000,"STALE":2000,"UPDATING":1000,)"
       R"("REVALIDATED":600,"DYNAMIC":80000}},"limits":{"limit_req":{"login":{"passed":1000,"rejected":12}},)"
       R"("limit_conn":{"perip":{"rejected":4}}}})";
  return d;
}

// ---- a minimal keep-alive HTTP server serving one body ----

class DocServer {
 public:
  // Binding to loopback with a zero port (sin_port is left zero by the value-initialisation) lets
  // the kernel choose a free port, which getsockname reads back. The head is built once with the
  // body's Content-Length, so every request is answered with the same two buffers. The detached
  // accept thread and its connection threads use this object, so it has to stay alive as long as
  // any client can connect.
  explicit DocServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\n\r\n";
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }

 private:
  // Each accepted connection gets its own detached thread; the loop ends only when accept fails.
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  // A request is read only as far as the blank line that ends its headers; method and path are
  // never looked at, so any request gets the one document. Erasing the consumed bytes leaves a
  // later request on the same keep-alive connection at the front of the buffer. The connection
  // closes when the peer hangs up or a send fails.
  void serve(int c) {
    std::string in;
    char buf[8192];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4);
      if (!sendAll(c, head_) || !sendAll(c, body_)) break;
    }
    ::close(c);
  }
  // send may take only part of the buffer, so it loops from the offset; MSG_NOSIGNAL makes a
  // closed peer return an error instead of raising SIGPIPE.
  static bool sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  std::string body_, head_;
  int fd_ = -1, port_ = 0;
};

// ---- the client side: one reused libcurl handle ----

size_t collect(char* p, size_t size, size_t n, void* ud) {
  // libcurl's write callback: appends each chunk to the string given as user data, and returning
  // the full size tells libcurl all of it was taken.
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

class Client {
 public:
  // One easy handle serves every request so libcurl can reuse its connection; NOPROXY "*" keeps
  // loopback requests off any proxy set in the environment, and the 60 s timeout bounds a stuck
  // request.
  Client() : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 60000L);
  }
  ~Client() { curl_easy_cleanup(h_); }
  // GET url; returns the body ("" and status 0 on failure).
  const std::string& Get(const std::string& url, long& status) {
    // The returned reference is the client's own buffer, overwritten by the next Get, so a caller
    // must use it before calling again.
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    status = 0;
    // The status stays 0 unless the whole transfer succeeded.
    if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    return body_;
  }

 private:
  CURL* h_;
  std::string body_;
};

// ---- the agent process ----

int freePort() {
  // Binds to port 0 so the kernel hands out an unused loopback port, then closes the socket and
  // returns the number for the agent to listen on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t startAgent(const std::string& bin, const std::string& config, int port) {
  return gatewarden::benchsupport::Spawn({bin, "-config", config, "-listen", "127.0.0.1:" + std::to_string(port)},
                                         {.searchPath = false, .nullStderr = true});
}

// Polls with a plain TCP connect, up to 200 tries 50 ms apart, so about ten seconds pass before
// the agent counts as not started.
bool waitReady(int port) {
  for (int i = 0; i < 200; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int liveBenchmark(const std::string& agentBin, int rounds) {
  std::string doc = telemetryDocument();
  DocServer server(doc);
  // The agent's statusUrl points here, so the agent fetches the same document from the same server
  // as the floor does.
  std::string docURL = "http://127.0.0.1:" + std::to_string(server.port()) + "/gatewarden/nginx/api/v1/status";

  char dir[] = "/tmp/gw-nginx-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string config = std::string(dir) + "/agent.yaml";
  std::ofstream(config) << "nginx:\n  statusUrl: " << docURL << "\n  timeout: 30s\n";
  int port = freePort();
  pid_t agent = startAgent(agentBin, config, port);
  if (agent < 0 || !waitReady(port)) {
    std::fprintf(stderr, "nginx_bench: the agent did not start\n");
    return 1;
  }
  std::string liveURL = "http://127.0.0.1:" + std::to_string(port) + "/gatewarden/api/v1/nginx/live";

  Client client;
  long status = 0;
  // The first answer warms the path and gives the printed answer size.
  size_t answerSize = client.Get(liveURL, status).size();
  // The check needs status 200 from the first answer and the literal "available": true, with its
  // space after the colon, in a second one, so it depends on how the agent lays out its JSON.
  bool ok = status == 200 && client.Get(liveURL, status).find("\"available\": true") != std::string::npos;
  if (!ok) {
    std::fprintf(stderr, "nginx_bench: the live route did not answer with the document (status %ld)\n", status);
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    return 1;
  }

  // The answer as a Boost.JSON value: what the floor with writing writes,
  // into one buffer reused across rounds (its cheapest form: no memory is
  // taken afresh from the system).
  const boost::json::value answer = boost::json::parse(client.Get(liveURL, status));
  std::string written;
  // Restarts the serializer on the answer each call and drains it through a 64 KiB stack chunk
  // into written until it reports done.
  auto serialise = [&] {
    boost::json::serializer sr;
    sr.reset(&answer);
    written.clear();
    char chunk[65536];
    while (!sr.done()) {
      const boost::json::string_view part = sr.read(chunk, sizeof chunk);
      written.append(part.data(), part.size());
    }
  };
  std::vector<double> agentMs, floorMs, writeMs;
  size_t sink = 0, serialisedSize = 0;
  // Each round times, back to back, the floor's fetch and parse, then the serialisation, then the
  // agent's answer, so noise in a round touches all three; the first two rounds are discarded.
  for (int i = 0; i < rounds + 2; i++) {  // two warm-up rounds
    auto t0 = Clock::now();
    const std::string& fetched = client.Get(docURL, status);
    boost::json::value v = boost::json::parse(fetched);
    // Sizes go into sink so that the work has a visible result and the return value can check it.
    sink += v.as_object().size();
    auto t1 = Clock::now();
    serialise();
    auto t2 = Clock::now();
    // The size from the last round is the one printed.
    serialisedSize = written.size();
    sink += client.Get(liveURL, status).size();
    auto t3 = Clock::now();
    if (i >= 2) {
      floorMs.push_back(ms(t1 - t0));
      writeMs.push_back(ms(t2 - t1));
      agentMs.push_back(ms(t3 - t2));
    }
  }
  // SIGTERM and then waitpid reap the agent before its config file and directory are removed.
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  std::remove(config.c_str());
  ::rmdir(dir);

  double a = Median(agentMs), f = Median(floorMs), wr = Median(writeMs);
  std::printf("nginx live: document %.2f MiB (1000 groups x 10 peers, 200 cache zones), answer %.2f MiB, %d rounds\n",
              doc.size() / 1048576.0, answerSize / 1048576.0, rounds);
  std::printf("  agent GET /gatewarden/api/v1/nginx/live   median %8.2f ms\n", a);
  std::printf("  floor fetch + Boost.JSON parse           median %8.2f ms\n", f);
  std::printf("  Boost.JSON serialise of the answer       median %8.2f ms (%.2f MiB)\n", wr, serialisedSize / 1048576.0);
  // A zero median prints a ratio of 0 rather than dividing by zero.
  std::printf("  ratio agent/(fetch + parse)               %8.2fx (target <= 1.5x)\n", f > 0 ? a / f : 0.0);
  std::printf("  ratio agent/(fetch + parse + serialise)   %8.2fx (target <= 1.3x)\n", f + wr > 0 ? a / (f + wr) : 0.0);
  return sink == 0;  // keeps the work observable
}

// ---- Prometheus text ----

std::string exposition(int lines) {
  // Builds the given number of sample lines in families of up to 100, each headed by HELP and TYPE
  // lines; the path label holds a comma inside quotes and every fourth sample (i % 4 == 0) carries
  // a timestamp. Values are written * 3 plus ".5", so the sample numbered 2 reads 6.5. About 110
  // bytes per line are reserved.
  std::string t;
  t.reserve(static_cast<size_t>(lines) * 110);
  int written = 0;
  // Each pass of the outer loop starts a new family; the inner loop stops at 100 samples or once
  // the total is reached.
  for (int m = 0; written < lines; m++) {
    t += "# HELP nginx_metric_" + std::to_string(m) + " A metric.\n# TYPE nginx_metric_" + std::to_string(m) +
         " counter\n";
    for (int i = 0; i < 100 && written < lines; i++, written++) {
      t += "nginx_metric_" + std::to_string(m) + "{server=\"site" + std::to_string(i) +
           ".example.com\",code=\"200\",path=\"/a,b\"} " + std::to_string(written * 3) + ".5";
      if (i % 4 == 0) t += " 1714557600000";
      t += '\n';
    }
  }
  return t;
}

int parseBenchmark(int reps) {
  const int kLines = 100000;
  std::string text = exposition(kLines);
  // Matches a name, optional braces holding the labels, whitespace and a numeric value; the
  // leading ^ anchors PartialMatch at the line start, so HELP and TYPE lines, which begin with
  // '#', fail. Being static, it is compiled once.
  static const RE2 re("^([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{([^}]*)\\})?\\s+([-+0-9.eE]+)");

  std::vector<double> parseMs, reMs;
  size_t samples = 0, matched = 0;
  // Round 0 is a warm-up, discarded by the r > 0 check.
  for (int r = 0; r < reps + 1; r++) {  // one warm-up
    auto t0 = Clock::now();
    gatewarden::promtext::ParseResult res = gatewarden::promtext::Parse(text, false);
    auto t1 = Clock::now();
    size_t m = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line with no newline leaves nl at npos; removing the whole rest then ends the loop.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) m++;
    }
    auto t2 = Clock::now();
    // A null Samples counts as none read.
    samples = res.Samples ? res.Samples->size() : 0;
    matched = m;
    if (r > 0) {
      parseMs.push_back(ms(t1 - t0));
      reMs.push_back(ms(t2 - t1));
    }
  }
  double p = Median(parseMs), q = Median(reMs);
  std::printf("promtext Parse: %d sample lines (%zu samples read, %zu lines matched by the bare loop), %d rounds\n",
              kLines, samples, matched, reps);
  std::printf("  promtext::Parse        median %8.2f ms  %10.0f lines/s\n", p, kLines / (p / 1000));
  std::printf("  plain RE2 match loop   median %8.2f ms  %10.0f lines/s\n", q, kLines / (q / 1000));
  std::printf("  ratio Parse/RE2 loop   %8.2fx time\n", q > 0 ? p / q : 0.0);
  // Fails unless Parse read exactly one sample per generated line.
  return samples == static_cast<size_t>(kLines) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nginx_bench <agent binary> [rounds]\n");
    return 2;
  }
  // Rounds are at least 1 and default to 20.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  // libcurl is set up globally before liveBenchmark creates any handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Ignoring SIGPIPE for the whole process covers socket writes outside sendAll as well, such as
  // libcurl's.
  signal(SIGPIPE, SIG_IGN);
  int rc = liveBenchmark(argv[1], rounds);
  // Parse gets a quarter of the rounds but at least three: 20 gives 5, 8 gives 3. The or makes the
  // exit status nonzero if either benchmark fails.
  rc |= parseBenchmark(std::max(3, rounds / 4));
  return rc;
}
