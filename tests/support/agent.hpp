#pragma once
// Black-box test support: start the built agent as a real process on a free
// loopback port, talk HTTP to it, stop it and read its exit status and log.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gatewarden::testsupport {

struct HttpResponse {
  int status = 0;  // 0 when no answer could be read
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                  // de-chunked
  std::string raw;                                   // the whole answer as received
  std::string header(const std::string& name) const;  // first value, or ""
  bool has(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange on a fresh connection ("Connection: close").
HttpResponse HttpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body = "", const HeaderList& headers = {});
// Sends raw bytes, half-closes, returns whatever comes back until the peer
// closes (or timeout_ms passes).
std::string RawExchange(int port, const std::string& bytes, int timeout_ms = 5000);

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// A fresh temporary directory (removed by the Agent/TempDir owner).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (parents created), returns its path.
  std::string Write(const std::string& rel, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

struct AgentOptions {
  // Written to agent.yaml in the agent's temp dir and passed with -config.
  // When empty, -config names a path that does not exist (built-in defaults).
  std::string configYaml;
  // Extra environment (added to, or replacing, the test's own environment).
  std::vector<std::pair<std::string, std::string>> env;
  // Directory put in front of PATH (fake nginx/mmdblookup scripts).
  std::string pathPrefix;
  // Extra command-line arguments after the generated ones.
  std::vector<std::string> args;
  // Program to start instead of the agent binary (a wrapper that execs the
  // agent with "$@", e.g. inside a private mount namespace). The agent's own
  // path is in the environment as GW_AGENT_BIN.
  std::string program;
  // Pass "-listen 127.0.0.1:<free port>" (off: the test sets the address).
  bool autoListen = true;
  // With autoListen: listen on this port instead of a free one.
  int port = 0;
  // Wait until the port accepts connections.
  bool waitReady = true;
};

class Agent {
 public:
  explicit Agent(AgentOptions opts = {});
  ~Agent();  // SIGTERM, then SIGKILL if it has not ended within 10 s
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string baseURL() const;  // http://127.0.0.1:<port>
  const std::string& dir() const { return tmp_.path(); }

  HttpResponse Get(const std::string& target, const HeaderList& headers = {}) const;
  HttpResponse Post(const std::string& target, const std::string& body = "", const HeaderList& headers = {}) const;
  HttpResponse Request(const std::string& method, const std::string& target, const std::string& body = "",
                       const HeaderList& headers = {}) const;

  void Signal(int sig) const;
  // Waits for the process to end (up to timeout_ms), returns its exit status,
  // 128+signal when killed by a signal, or -1 on time-out.
  int Wait(int timeout_ms = 10000);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;  // the agent's log so far
  // Polls the log until it contains text (up to timeout_ms).
  bool WaitForLog(const std::string& text, int timeout_ms = 5000) const;

 private:
  TempDir tmp_;
  int port_ = 0;
  int pid_ = -1;
  int status_ = -1;
};

// Runs the agent binary to its end with the given arguments and extra
// environment; for -version, -check-config and start-up failures.
struct RunOutput {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
RunOutput RunAgent(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}, int timeout_ms = 10000);

// Reads a whole file ("" when missing).
std::string ReadFile(const std::string& path);

// Whether path names something that exists (stat follows links).
bool PathExists(const std::string& path);

// Runs a command through sh; its exit status (-1 when it did not exit) and
// standard output.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult RunShell(const std::string& cmd);

}  // namespace gatewarden::testsupport
