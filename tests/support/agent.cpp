/*
 * Starts the built agent as a child process and talks HTTP to it over loopback, one fresh
 * connection per exchange. The child is spawned with stdin on /dev/null and stdout and stderr in
 * files in its temp directory, using a copy of the test's environment without any GATEWARDEN_
 * variables. Agent keeps pid_, port_ and status_; status_ stays -1 until waitpid reaps the child
 * in Running or Wait, and after that both return the cached value. The constructor waits until the
 * port answers and the listening socket belongs to the spawned process or a descendant, found
 * through /proc. When the agent's own bind clashes it spawns again, up to three times in all. The
 * destructor stops a child that has not been reaped and fails the test when a sanitizer report
 * shows in its log.
 */
#include "tests/support/agent.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// The process's own environment, which buildEnv copies as the base for the child's.
extern char** environ;

namespace gatewarden::testsupport {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because passing a negative char value to tolower is
  // undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a connected blocking socket that the caller must close, or -1 when socket or connect
// fails.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may write only part of the buffer, so the loop continues from the offset. MSG_NOSIGNAL
// makes a write to a closed peer fail instead of raising SIGPIPE in the test process.
bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string readUntilClose(int fd, int timeout_ms) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The time left is recomputed on each pass, so timeout_ms bounds the whole read, not each
    // recv. A time-out returns whatever arrived so far.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// When there is no blank line ending the headers, or the reply does not start with "HTTP/", the
// result keeps status 0 and only raw is filled.
HttpResponse parseResponse(const std::string& raw) {
  HttpResponse r;
  r.raw = raw;
  auto hdrEnd = raw.find("\r\n\r\n");
  if (hdrEnd == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
  std::istringstream hs(raw.substr(0, hdrEnd));
  std::string line;
  std::getline(hs, line);
  auto sp = line.find(' ');
  // atoi reads the digits after the first space and stops at the reason phrase: "HTTP/1.1 503
  // Service Unavailable" gives 503.
  if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(hs, line)) {
    // getline splits only on '\n', so the '\r' of CRLF stays and is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Names are lower-cased for case-insensitive lookup, and the multimap keeps repeated headers.
    r.headers.emplace(lower(line.substr(0, c)), v);
  }
  std::string body = raw.substr(hdrEnd + 4);
  if (lower(r.header("transfer-encoding")) == "chunked") {
    std::string out;
    size_t pos = 0;
    while (pos < body.size()) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // Each chunk starts with a hex size line. "1a\r\n" gives 26 bytes taken after the CRLF, and
      // pos then skips the data plus its trailing CRLF. strtoul stops at ';', so chunk extensions
      // are ignored. A zero size ends decoding and any trailers are dropped.
      size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (n == 0) break;
      out += body.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

std::vector<std::string> buildEnv(const std::vector<std::pair<std::string, std::string>>& extra,
                                  const std::string& pathPrefix) {
  // A map lets later assignments replace earlier ones, and it emits the variables sorted by name.
  // Entries without '=' are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The agent must not pick up a configuration from the test's environment.
  for (auto it = env.begin(); it != env.end();) {
    // rfind with position 0 is a starts-with test.
    if (it->first.rfind("GATEWARDEN_", 0) == 0)
      it = env.erase(it);
    else
      ++it;
  }
  // Exported so that a wrapper given as AgentOptions::program can exec the agent.
  env["GW_AGENT_BIN"] = GW_AGENT_BIN;
  // The prefix comes first so its fake tools win the lookup. With prefix /tmp/gwtest-ab/bin and
  // PATH=/usr/bin the result is "/tmp/gwtest-ab/bin:/usr/bin". "/usr/bin:/bin" is used when PATH
  // is unset.
  if (!pathPrefix.empty()) env["PATH"] = pathPrefix + ":" + (env.count("PATH") ? env["PATH"] : "/usr/bin:/bin");
  // Applied last, so the extras override anything copied or set above, PATH included.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

int spawnProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& outPath, const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC means each spawn starts a fresh log, so a retried spawn overwrites the previous
  // attempt's output.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  return pid;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell convention: a death by SIGKILL (9) gives 137. A stopped child gives -1.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// In the sanitized builds the started agent is instrumented too: a report in
// its log (memory error, leak, undefined behaviour, data race) fails the test
// that started it, whatever the test itself checked.
void failOnSanitizerReport(const std::string& log) {
  static constexpr const char* kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                             "WARNING: ThreadSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
                                             ": runtime error: "};
  size_t first = std::string::npos;
  // The earliest marker among all kinds is used, and the report starts at the beginning of its
  // line, capped at 16384 characters. ADD_FAILURE is non-fatal, so the test goes on.
  for (const char* m : kMarkers) first = std::min(first, log.find(m));
  if (first == std::string::npos) return;
  size_t from = log.rfind('\n', first);
  from = from == std::string::npos ? 0 : from + 1;
  ADD_FAILURE() << "sanitizer report in the agent's log:\n" << log.substr(from, 16384);
}

// Polls without blocking every 10 ms. Returns the decoded status, -1 when waitpid fails (for
// example, the child was already reaped), or -2 on time-out, so callers can tell these apart.
int waitPid(int pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decodeStatus(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpResponse::has(const std::string& name) const { return headers.count(lower(name)) > 0; }

// Returns a default response with status 0 when the connection fails. Host and "Connection: close"
// always come first, and the close is what lets readUntilClose end.
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                         const HeaderList& headers) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // The check is case-insensitive, so a caller's own length header of any case stops the
    // automatic one below.
    if (lower(k) == "content-length") hasLength = true;
  }
  if (!body.empty() && !hasLength) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(fd, req);
  std::string raw = readUntilClose(fd, 30000);
  ::close(fd);
  return parseResponse(raw);
}

std::string RawExchange(int port, const std::string& bytes, int timeout_ms) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  sendAll(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  std::string raw = readUntilClose(fd, timeout_ms);
  ::close(fd);
  return raw;
}

namespace {

// The inode of the socket listening on 127.0.0.1:port (or any IPv4
// address), from /proc/net/tcp; 0 when none is found.
unsigned long listenerInode(int port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    // Reads the fields of a /proc/net/tcp row in order up to the inode column. Rows that do not
    // parse are skipped.
    if (!(w >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    const auto colon = local.find(':');
    // "0A" is the kernel's LISTEN state in this table. Only the IPv4 table is read.
    if (st != "0A" || colon == std::string::npos) continue;
    // The local port is hex after the colon: "0100007F:1F90" gives 0x1F90 = 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return inode;
  }
  return 0;
}

// True when pid or one of its descendants holds the socket inode.
bool holdsSocket(int pid, unsigned long inode, int depth = 0) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // The error_code overload makes a vanished or unreadable process give an empty listing instead
  // of throwing.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char buf[64];
    const ssize_t n = ::readlink(e.path().c_str(), buf, sizeof buf);
    // readlink does not null-terminate, so only n bytes are compared.
    if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == want) return true;
  }
  if (depth > 4) return false;
  // Recurses through the main thread's children list. Beyond depth 4 the fds are still checked but
  // no further children, so five levels below pid are searched.
  std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int kid = 0; kids >> kid;)
    if (holdsSocket(kid, inode, depth + 1)) return true;
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The port is
// released on close and can be taken before the agent binds it, which the Agent constructor
// handles.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "gwtest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable tmpl.data().
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads the command's standard output to EOF before pclose; stderr is not captured.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  // -1 also covers a command ended by a signal.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Agent::Agent(AgentOptions opts) {
  std::vector<std::string> args;
  // An empty config names a file that is never written in the temp dir.
  std::string cfg = opts.configYaml.empty() ? tmp_.path() + "/no-such-agent.yaml" : tmp_.Write("agent.yaml", opts.configYaml);
  args = {"-config", cfg};
  if (opts.autoListen) {
    // A port given by the caller is used as is and never retried.
    port_ = opts.port != 0 ? opts.port : FreePort();
    args.push_back("-listen");
    args.push_back("127.0.0.1:" + std::to_string(port_));
  }
  for (const auto& a : opts.args) args.push_back(a);
  std::string program = opts.program.empty() ? std::string(GW_AGENT_BIN) : opts.program;
  // A port chosen here may be taken by another test's process between its
  // choice and the agent's bind: then the answering listener is not this
  // agent's, which fails with "address already in use"; it is started again
  // on another port.
  const bool ownPort = opts.autoListen && opts.port == 0;
  for (int attempt = 0;; ++attempt) {
    pid_ = spawnProcess(program, args, buildEnv(opts.env, opts.pathPrefix), tmp_.path() + "/stdout",
                        tmp_.path() + "/stderr");
    // Without waiting, or without a known port, the constructor returns right after the spawn.
    if (!opts.waitReady || port_ == 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // How long a listener that is neither this process's nor a descendant's
    // is waited on before it is taken as the agent's anyway (a wrapper that
    // hides its child).
    auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Running()) break;
      int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        const unsigned long inode = listenerInode(port_);
        // A connection alone could reach another process's listener. The port is accepted when no
        // IPv4 listener inode is found, when the child or a descendant holds it, or once the 1 s
        // patience has passed.
        if (inode == 0 || holdsSocket(pid_, inode) || std::chrono::steady_clock::now() >= patience) {
          ready = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Respawns only when all hold: the port was chosen here, fewer than three attempts were made,
    // the process has ended, and its log says "address already in use". Any other failure is left
    // to the test.
    if (ready || !ownPort || attempt == 2 || Running() ||
        Stderr().find("address already in use") == std::string::npos)
      return;
    // The bind failed: a fresh port, and the arguments that name it.
    port_ = FreePort();
    // Rewrites the value of -listen in the existing argument list.
    for (auto& a : args)
      if (a.rfind("127.0.0.1:", 0) == 0) a = "127.0.0.1:" + std::to_string(port_);
    // Running cached the dead child's status. Resetting it to -1 lets the next spawn be tracked,
    // since Running would otherwise report false at once.
    status_ = -1;
  }
}

Agent::~Agent() {
  // Only an unreaped child is signalled. Wait returns -1 on time-out, which leads to SIGKILL and
  // up to 5 s more.
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (Wait(10000) < 0) {
      ::kill(pid_, SIGKILL);
      Wait(5000);
    }
  }
  // Scanned after the child has ended, so its log is complete.
  if (pid_ > 0) failOnSanitizerReport(Stderr());
}

std::string Agent::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

HttpResponse Agent::Get(const std::string& target, const HeaderList& headers) const {
  return HttpRequest(port_, "GET", target, "", headers);
}

HttpResponse Agent::Post(const std::string& target, const std::string& body, const HeaderList& headers) const {
  HeaderList h = headers;
  // HttpRequest only adds a length for non-empty bodies, so an empty POST still carries
  // Content-Length: 0.
  if (body.empty()) h.emplace_back("Content-Length", "0");
  return HttpRequest(port_, "POST", target, body, h);
}

HttpResponse Agent::Request(const std::string& method, const std::string& target, const std::string& body,
                            const HeaderList& headers) const {
  return HttpRequest(port_, method, target, body, headers);
}

void Agent::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Agent::Wait(int timeout_ms) {
  if (status_ != -1) return status_;
  int r = waitPid(pid_, timeout_ms);
  // On time-out status_ stays -1, so a later Wait or Running can still reap the child.
  if (r == -2) return -1;
  status_ = r;
  return status_;
}

bool Agent::Running() {
  if (status_ != -1) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(st);
    return false;
  }
  // A failing waitpid (r < 0) also gives false, without caching a status.
  return r == 0;
}

std::string Agent::Stdout() const { return ReadFile(tmp_.path() + "/stdout"); }
std::string Agent::Stderr() const { return ReadFile(tmp_.path() + "/stderr"); }

bool Agent::WaitForLog(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A final check after the deadline counts text written just as the time ran out.
  return Stderr().find(text) != std::string::npos;
}

RunOutput RunAgent(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                   int timeout_ms) {
  TempDir tmp;
  RunOutput out;
  // No PATH prefix is applied here.
  int pid = spawnProcess(GW_AGENT_BIN, args, buildEnv(env, ""), tmp.path() + "/stdout", tmp.path() + "/stderr");
  int st = waitPid(pid, timeout_ms);
  if (st == -2) {
    ::kill(pid, SIGKILL);
    st = waitPid(pid, 5000);
    // After a time-out the status is reported as -1, whatever the kill produced. The second wait
    // only reaps the child.
    st = -1;
  }
  out.status = st;
  out.out = ReadFile(tmp.path() + "/stdout");
  out.err = ReadFile(tmp.path() + "/stderr");
  failOnSanitizerReport(out.err);
  return out;
}

}  // namespace gatewarden::testsupport
