#pragma once
// A real loopback edge for black-box tests: Debian's nginx with the
// ModSecurity connector and the OWASP Core Rule Set, set up in a scratch
// directory by scripts/edge.sh, and an agent configured for it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {

// Why a real edge cannot run here, or "" when it can; stock: the edge as
// Debian ships it (scripts/edge.sh --stock), which needs the packaged
// /etc/nginx/modsecurity.conf too.
std::string EdgeUnavailable(bool stock = false);
// Whether the agent can run in a private mount namespace where the edge's
// paths stand for /etc/nginx, /var/log/nginx and /var/lib.
bool EdgeNamespacesWork();

// One run of scripts/edge.sh over a directory: started in the constructor
// (ending with this test process, even one killed by its time limit),
// stopped in the destructor.
class EdgeScript {
 public:
  // "edge.sh start DIR ARGS", with envPrefix ("NAME=value ...") before it.
  EdgeScript(const std::string& dir, const std::string& args, const std::string& envPrefix = "");
  ~EdgeScript();
  EdgeScript(const EdgeScript&) = delete;
  EdgeScript& operator=(const EdgeScript&) = delete;

  bool started() const { return started_; }
  const std::string& output() const { return output_; }  // what the start printed
  const std::string& dir() const { return dir_; }
  // A value of the edge.env the start wrote ("" when absent).
  std::string env(const std::string& key) const;
  // Runs another edge.sh command on this edge ("traffic"); its output.
  std::string Run(const std::string& command) const;

 private:
  std::string dir_;
  std::string output_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// One edge and one agent configured by the agent.yaml the edge writes.
class RealEdge {
 public:
  // engine: the SecRuleEngine value; isolated: the agent runs through
  // "edge.sh isolate", so the engine switch acts on this edge.
  RealEdge(const std::string& engine, bool isolated);
  ~RealEdge();

  bool started() const { return script_ && script_->started() && agent_ && agent_->Running(); }
  Agent& agent() { return *agent_; }
  const std::string& dir() const { return dir_; }
  std::string env(const std::string& key) const { return script_->env(key); }
  std::string overlayPath() const;

  // One request to the edge by its name, as a browser would send it (the
  // CRS flags a Host that is a numeric address); returns the status.
  int Send(const std::string& target, const HeaderList& extra = {}, const std::string& body = "");
  int sent() const { return sent_; }

  // The pids of nginx's worker processes: the children of its master.
  std::set<std::string> workers() const;
  // After a reload: waits until no worker of the old configuration is left
  // and a new one runs, so the next request meets the new rules.
  bool WaitForNewWorkers(const std::set<std::string>& before) const;

 private:
  TempDir root_;
  std::string dir_;
  std::unique_ptr<EdgeScript> script_;
  std::unique_ptr<Agent> agent_;
  int sent_ = 0;
};

// Attacks of several classes, each one request; in blocking mode each is
// answered 403 and leaves one audit event.
struct Attack {
  const char* name;
  std::string target;
  HeaderList headers;
  std::string body;
};
const std::vector<Attack>& EdgeAttacks();

}  // namespace gatewarden::testsupport

#define REQUIRE_EDGE(isolated)                                                                     \
  do {                                                                                             \
    if (std::string why = ::gatewarden::testsupport::EdgeUnavailable(); !why.empty())               \
      GTEST_SKIP() << "no real edge here: " << why;                                                \
    if ((isolated) && !::gatewarden::testsupport::EdgeNamespacesWork())                            \
      GTEST_SKIP() << "private mount namespaces (unshare --mount as root) are not available here"; \
  } while (0)
