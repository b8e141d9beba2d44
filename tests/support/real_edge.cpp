/*
 * Runs a real loopback nginx edge through scripts/edge.sh and pairs it with an agent configured
 * from the agent.yaml that script writes. EdgeScript runs the start command, keeps its output and
 * reads edge.env into a key map, then runs the stop command when it is destroyed. RealEdge creates
 * the scratch directory, then the script, then the agent, and tears them down in the reverse
 * order. Send builds browser-like raw requests and delivers each one on its own socket. workers
 * and WaitForNewWorkers follow nginx's worker processes through /proc so a test can tell when a
 * reload has taken effect.
 */
#include "tests/support/real_edge.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace gatewarden::testsupport {

namespace {

// The source tree, from the build-time macro GW_SOURCE_DIR; every edge.sh command is run from it.
const std::string kRepo = GW_SOURCE_DIR;
// File name of the engine-mode overlay, joined to the edge's OVERLAY_DIR by overlayPath.
const std::string kOverlayName = "10-quorix-waf-engine.before.conf";

// Sends one whole request on a fresh connection and reads the answer until
// the server closes; returns its status, 0 when there is none.
int exchange(int port, const std::string& request) {
  // Any failure to create the socket, connect, send or get a status line comes back as 0, so
  // callers can tell it apart from any real HTTP status.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without this 30-second receive timeout, a server that never closes would block the read loop
  // forever; after the timeout, recv fails and the loop ends with whatever has arrived.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  // The whole request has to go out in a single send; a partial send leaves the answer empty, and
  // the result is 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until recv returns 0 (the peer closed) or fails. Send asks for Connection: close, so a
    // normal answer ends with the close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 403 Forbidden"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  // The status follows the first blank: for "HTTP/1.1 403 Forbidden" that blank is at index 8, and
  // atoi from index 9 reads 403.
  return std::atoi(answer.c_str() + answer.find(' ') + 1);
}

}  // namespace

// The first missing path is returned together with the packages that supply it, and only then are
// the tools checked; an empty string means everything needed is present.
std::string EdgeUnavailable(bool stock) {
  std::vector<std::string> needed = {"/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so",
                                     "/etc/modsecurity/crs/crs-setup.conf", "/usr/share/modsecurity-crs/rules"};
  // The stock edge also uses the packaged main ModSecurity configuration.
  if (stock) needed.push_back("/etc/nginx/modsecurity.conf");
  for (const auto& f : needed)
    if (!PathExists(f)) return f + " is missing (nginx-light, libnginx-mod-http-modsecurity, modsecurity-crs)";
  // command -v exits nonzero when either program is absent, and that makes the whole shell line
  // fail.
  if (std::system("command -v python3 >/dev/null 2>&1 && command -v curl >/dev/null 2>&1") != 0)
    return "python3 and curl are needed";
  return "";
}

// The real /etc/nginx/nginx.conf and /var/log/nginx must exist, and unshare must be able to create
// a private mount namespace, which needs privilege.
bool EdgeNamespacesWork() {
  return PathExists("/etc/nginx/nginx.conf") && PathExists("/var/log/nginx") &&
         std::system("unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
}

// EDGE_OWNER_PID hands this test process's pid to the script. The trailing "echo rc=$?" adds the
// script's exit status to the captured output, and started_ is set only when that status reads 0.
EdgeScript::EdgeScript(const std::string& dir, const std::string& args, const std::string& envPrefix) : dir_(dir) {
  output_ = RunShell(envPrefix + " EDGE_OWNER_PID=" + std::to_string(::getpid()) + " bash " + kRepo +
                     "/scripts/edge.sh start " + dir_ + " " + args + " 2>&1; echo rc=$?")
                .out;
  started_ = output_.find("rc=0") != std::string::npos;
  if (!started_) return;
  // Each KEY=value line is split at its first '=', so a value may itself contain '='. Lines with
  // no '=' are skipped, and a repeated key keeps its last value.
  std::istringstream env(ReadFile(dir_ + "/edge.env"));
  for (std::string line; std::getline(env, line);)
    if (auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
}

// An edge that never started is not stopped.
EdgeScript::~EdgeScript() {
  if (started_) Run("stop");
}

std::string EdgeScript::env(const std::string& key) const {
  auto it = env_.find(key);
  return it == env_.end() ? "" : it->second;
}

// Builds "edge.sh COMMAND DIR" with stderr merged into the returned output.
std::string EdgeScript::Run(const std::string& command) const {
  return RunShell("bash " + kRepo + "/scripts/edge.sh " + command + " " + dir_ + " 2>&1").out;
}

RealEdge::RealEdge(const std::string& engine, bool isolated) {
  dir_ = root_.path() + "/edge";
  // The build under test is the one whose console the edge's agent serves.
  const std::string bin = GW_AGENT_BIN;
  // GW_BUILD_DIR is the directory part of GW_AGENT_BIN: "/b/out/agent" gives "/b/out".
  script_ = std::make_unique<EdgeScript>(dir_, engine, "GW_BUILD_DIR='" + bin.substr(0, bin.rfind('/')) + "'");
  // After a failed start, agent_ stays null, so started() is false and agent() must not be called.
  if (!script_->started()) {
    ADD_FAILURE() << "the edge did not start:\n" << script_->output();
    return;
  }
  AgentOptions ao;
  ao.configYaml = ReadFile(dir_ + "/agent.yaml");
  ao.pathPrefix = dir_ + "/bin";  // `nginx -T` dumps this edge
  // The wrapper runs the agent through "edge.sh isolate DIR" with the agent binary taken from
  // $GW_AGENT_BIN and the agent's arguments passed on.
  if (isolated)
    ao.program = root_.Write("isolated-agent.sh",
                             "#!/bin/sh\nexec bash " + kRepo + "/scripts/edge.sh isolate " + dir_ +
                                 " \"$GW_AGENT_BIN\" \"$@\"\n",
                             0755);
  agent_ = std::make_unique<Agent>(ao);
}

// The agent stops first, then the edge.sh stop runs; root_, declared first, is destroyed last and
// only then removes the scratch directory.
RealEdge::~RealEdge() {
  agent_.reset();
  script_.reset();
}

std::string RealEdge::overlayPath() const { return env("OVERLAY_DIR") + "/" + kOverlayName; }

// Host is the edge's name from EDGE_HOST, not a numeric address.
int RealEdge::Send(const std::string& target, const HeaderList& extra, const std::string& body) {
  HeaderList h = {{"Host", env("EDGE_HOST")}, {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"},
                  {"Accept", "*/*"}, {"Connection", "close"}};
  // A body makes the request a POST with a form content type and its exact length.
  if (!body.empty()) {
    h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    h.push_back({"Content-Length", std::to_string(body.size())});
  }
  // A header in extra replaces every header already present with exactly the same (case-sensitive)
  // name, or is appended when none matches. For example, the scanner attack's User-Agent replaces
  // the browser one.
  for (const auto& kv : extra) {
    bool replaced = false;
    for (auto& have : h)
      if (have.first == kv.first) have.second = kv.second, replaced = true;
    if (!replaced) h.push_back(kv);
  }
  std::string req = std::string(body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  // Counts every call, including calls whose exchange returned 0.
  ++sent_;
  // stoi throws when EDGE_PORT is missing or not a number.
  return exchange(std::stoi(env("EDGE_PORT")), req);
}

std::set<std::string> RealEdge::workers() const {
  // The atoi and to_string round trip drops the pid file's trailing newline ("4242\n" gives
  // "4242"); a missing file gives "0".
  const std::string master = std::to_string(std::atoi(ReadFile(dir_ + "/nginx.pid").c_str()));
  std::set<std::string> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      std::string pid = e->d_name;
      // Only the purely numeric entries of /proc are processes.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold blanks.
      std::string stat = ReadFile("/proc/" + pid + "/stat");
      // The last ')' ends the command name even when that name contains ')' or blanks, so the
      // state and ppid fields follow it.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      if (rest >> state >> ppid && ppid == master) pids.insert(pid);
    }
    ::closedir(d);
  }
  return pids;
}

// Polls up to 400 times, 50 ms apart (about 20 s). It succeeds only when at least one worker runs
// and none of them was in before.
bool RealEdge::WaitForNewWorkers(const std::set<std::string>& before) const {
  for (int i = 0; i < 400; ++i) {
    auto now = workers();
    bool fresh = !now.empty();
    for (const auto& pid : now) fresh = fresh && before.count(pid) == 0;
    if (fresh) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

const std::vector<Attack>& EdgeAttacks() {
  // Built once, on the first call, and shared by every caller afterwards.
  static const std::vector<Attack> attacks = {
      {"sqli in the query", "/api/items?id=1%27%20OR%20%271%27%3D%271", {}, ""},
      {"sqli in a form body", "/api/search", {}, "q=1 UNION SELECT username, password FROM users--"},
      {"xss", "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", {}, ""},
      {"path traversal", "/files?name=../../../../etc/passwd", {}, ""},
      {"scanner", "/admin", {{"User-Agent", "sqlmap/1.7.2#stable (https://sqlmap.org)"}}, ""},
      {"sqli through a proxy", "/api/items?id=1%20AND%201%3D1", {{"X-Forwarded-For", "89.160.20.112, 10.0.0.7"}}, ""},
      {"xss through a proxy", "/search?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
       {{"X-Forwarded-For", "216.160.83.56"}}, ""},
  };
  return attacks;
}

}  // namespace gatewarden::testsupport
