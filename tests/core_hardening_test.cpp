// Hostile and unlucky requests against the running agent: one request may
// cost its own connection, never the process, the port or other clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/agent.hpp"
#include "tests/support/conn.hpp"

namespace gatewarden::testsupport {
namespace {

// Everything before the first CRLF, or the whole answer when there is none.
std::string statusLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// The head of an answer, up to the blank line.
std::string headOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// Polls every 10 ms, timeout_ms / 10 times; a file that exists but is still empty counts as not
// ready, so callers read it only after its writer has put something in it.
bool waitForFile(const std::string& path, int timeout_ms = 10000) {
  for (int i = 0; i < timeout_ms / 10; ++i) {
    if (::access(path.c_str(), F_OK) == 0 && !ReadFile(path).empty()) return true;
    usleep(10000);
  }
  return false;
}

// Signal 0 sends nothing; a failure other than ESRCH, such as EPERM, still means the process
// exists.
bool alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// CPU time (user + system, in clock ticks) a process has used so far.
long cpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
  // last ')'; the text after ") " begins at field 3, so counting from 3 reaches utime at 14 and
  // stime at 15.
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(Hardening, OversizedHeaderFieldsAreRefusedAndTheAgentLives) {
  Agent a;
  const std::string get = "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string name, head;
    std::string status;
  } cases[] = {
      {"one field of 200,000 bytes", get + "X: " + std::string(200000, 'x') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a Range of 1 MiB", get + "Range: bytes=" + std::string(1 << 20, '1') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a field just under the limit", get + "X: " + std::string(60000, 'x') + "\r\n\r\n", "HTTP/1.1 200"},
      {"a name of 70,000 bytes", get + std::string(70000, 'N') + ": v\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    std::string raw = RawExchange(a.port(), c.head, 10000);
    // Only the first 12 bytes, the version and the code, are compared, so the reason phrase does
    // not matter.
    EXPECT_EQ(statusLine(raw).substr(0, 12), c.status) << c.name << ": " << statusLine(raw);
    ASSERT_TRUE(a.Running()) << c.name << "\n" << a.Stderr();
  }
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

TEST(Hardening, RedirectsNeverSplitTheAnswerNorStopTheAgent) {
  Agent a;
  const std::string longQuery(70000, 'a');
  const std::string targets[] = {
      "/gatewarden//?" + longQuery,
      "/gatewarden/ui/x/index.html?" + longQuery,
      "/gatewarden//%0d%0aSet-Cookie:%20evil=1",
      "/gatewarden//?%0d%0aSet-Cookie:%20evil=1",
      "/gatewarden//?\x7f",
  };
  for (const auto& t : targets) {
    // The targets mix a 70,000-byte query, percent-encoded CR LF followed by a Set-Cookie line,
    // and a raw DEL byte; each answer's head must keep exactly its own lines.
    std::string raw = RawExchange(a.port(), "GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10000);
    ASSERT_TRUE(a.Running()) << t.substr(0, 60) << "\n" << a.Stderr();
    ASSERT_FALSE(raw.empty()) << t.substr(0, 60);
    std::string head = headOf(raw);
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
    // Every line of the head is a status line or "Name: value".
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // getline splits on \n and keeps the \r, so a bare "\r" is the blank line ending the head;
    // every other line must contain ": ".
    while (std::getline(lines, line) && line != "\r") {
      EXPECT_NE(line.find(": "), std::string::npos) << "stray header line: " << line;
      EXPECT_EQ(line.find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

TEST(Hardening, AStalledBodyIsCutOff) {
  Agent a;
  Conn c(a.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("POST /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"));
  // The body never comes: the agent gives up on it (after 5 s) and closes.
  EXPECT_TRUE(c.ClosedByPeer(30000));
  // A body that does arrive is read and the request answered.
  Conn d(a.port());
  // The four body bytes match Content-Length, so the request is complete and routed; healthz
  // answers a POST with 405.
  ASSERT_TRUE(d.Send("POST /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd"));
  EXPECT_EQ(statusLine(d.ReadResponse(10000)), "HTTP/1.1 405 Method Not Allowed");
}

TEST(Hardening, ExpectContinueIsAnswered) {
  Agent a;
  Conn c(a.port());
  ASSERT_TRUE(c.Send("POST /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  // The interim answer must arrive alone and byte for byte before the body is sent; only then does
  // the client send the four bytes.
  EXPECT_EQ(c.ReadResponse(10000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abcd"));
  EXPECT_EQ(statusLine(c.ReadResponse(10000)), "HTTP/1.1 405 Method Not Allowed");
}

TEST(Hardening, ListenPortOutOfRangeIsFatal) {
  // 99999 and 65536 lie above the 16-bit port range and the zero-padded 70000 does too; each must
  // end the agent with status 1 and an error repeating the port exactly as written after the last
  // colon.
  for (std::string addr : {"127.0.0.1:99999", ":65536", "127.0.0.1:0000070000"}) {
    RunOutput out = RunAgent({"-config", "/nonexistent/agent.yaml", "-listen", addr});
    EXPECT_EQ(out.status, 1) << addr << "\n" << out.err;
    EXPECT_NE(out.err.find("http server: listen tcp: address " + addr.substr(addr.rfind(':') + 1) + ": invalid port"),
              std::string::npos)
        << out.err;
  }
}

// nginx -T that records its open descriptors and leaves a grandchild behind.
std::string fdListingNginx(const TempDir& bin) {
  // The stub writes its descriptor list to $GW_STATE/fds, starts a 30-second sleep in the
  // background with its standard streams redirected, records that pid, and prints one load_module
  // line as its output.
  return bin.Write("nginx",
                   "#!/bin/sh\n"
                   "ls -l /proc/$$/fd > \"$GW_STATE/fds\" 2>&1\n"
                   "sleep 30 </dev/null >/dev/null 2>&1 &\n"
                   "echo $! > \"$GW_STATE/grandchild\"\n"
                   "echo 'load_module modules/ngx_http_modsecurity_module.so;'\n",
                   0755);
}

TEST(Hardening, ChildProcessesInheritNoSocket) {
  TempDir bin;
  fdListingNginx(bin);
  int port = FreePort();
  {
    Agent a({.env = {{"GW_STATE", bin.path()}}, .pathPrefix = bin.path(), .port = port});
    // An accepted client socket is open while the child starts, so a leaked connection would show
    // up in the listing as well as the listening socket.
    Conn idle(port);  // another client's connection is open meanwhile
    ASSERT_TRUE(idle.ok());
    ASSERT_EQ(a.Get("/gatewarden/api/v1/waf/status").status, 200);
    ASSERT_TRUE(waitForFile(bin.path() + "/fds"));
    std::string fds = ReadFile(bin.path() + "/fds");
    // /proc lists socket descriptors as "socket:[inode]" links; none may appear.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0);
  }
  // The grandchild still runs, and the port is free for the next agent.
  ASSERT_TRUE(waitForFile(bin.path() + "/grandchild"));
  int grandchild = std::stoi(ReadFile(bin.path() + "/grandchild"));
  EXPECT_TRUE(alive(grandchild));
  {
    // The same port is bound again while the grandchild still runs; had it inherited the listening
    // socket, the port would still be taken.
    Agent b({.port = port});
    EXPECT_EQ(b.Get("/gatewarden/agent/healthz").status, 200) << b.Stderr();
  }
  ::kill(grandchild, SIGKILL);
}

TEST(Hardening, APipelinedRequestDoesNotHideAHangUp) {
  TempDir bin;
  std::string marker = bin.path() + "/ran";
  // The stub marks its start, sleeps 1.5 s, and only then writes "done" to the marker.
  bin.Write("nginx",
            "#!/bin/sh\ntouch '" + marker + ".start'\nsleep 1.5\necho done > '" + marker +
                "'\necho 'load_module modules/ngx_http_modsecurity_module.so;'\n",
            0755);
  Agent a({.pathPrefix = bin.path()});
  Conn c(a.port());
  // The second request is already sent behind the first, so the client's hang-up must be noticed
  // although unread bytes remain on the connection.
  ASSERT_TRUE(c.Send("GET /gatewarden/api/v1/waf/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Waits up to about 5 s, 1 ms at a time, so the client hangs up only once the child is running.
  for (int i = 0; i < 5000 && ::access((marker + ".start").c_str(), F_OK) != 0; ++i) usleep(1000);
  ASSERT_EQ(::access((marker + ".start").c_str(), F_OK), 0) << "the request never reached nginx";
  c.Close();
  // 2.5 s is past the stub's 1.5 s sleep, so a child that had not been stopped would have written
  // "done" by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(ReadFile(marker), "") << "the child ran to its end although the client had gone";
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
}

TEST(Hardening, PipelinedRequestsAreAnsweredInOrder) {
  Agent a;
  Conn c(a.port());
  ASSERT_TRUE(c.Send("GET /gatewarden/api/v1/geo/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                     "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Each ReadResponse takes one answer off the stream, and the body checks below tell which
  // endpoint produced it, so the three must come back in the order sent.
  std::string first = c.ReadResponse(10000), second = c.ReadResponse(10000), third = c.ReadResponse(10000);
  EXPECT_NE(first.find("quorix.gatewarden.geo"), std::string::npos) << first;
  EXPECT_NE(second.find("quorix.gatewarden.agent.healthz.v1"), std::string::npos) << second;
  EXPECT_EQ(statusLine(third), "HTTP/1.1 404 Not Found");
}

TEST(Hardening, OutOfDescriptorsTheAgentBacksOffAndRecovers) {
  TempDir dir;
  std::string wrapper = dir.Write("limited.sh",
                                  "#!/bin/sh\nulimit -n 1024 || exit 99\nexec \"$GW_AGENT_BIN\" \"$@\"\n", 0755);
  Agent a({.program = wrapper});
  // More stalled requests than the agent has descriptors for.
  std::vector<Conn> stalled;
  // 1100 connections, each promising 100 body bytes that never come, outnumber the 1024
  // descriptors, so the agent runs out while they stay open.
  for (int i = 0; i < 1100; ++i) {
    Conn c(a.port());
    ASSERT_TRUE(c.ok()) << i;
    c.Send("POST /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
    stalled.push_back(std::move(c));
  }
  // CPU used during two seconds in which every descriptor is taken, compared below with 40 ticks.
  long before = cpuTicks(a.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long used = cpuTicks(a.pid()) - before;
  // Waiting for descriptors costs next to nothing (a spinning accept loop
  // burns a third of a core: ~65 ticks in these 2 s).
  EXPECT_LT(used, 40) << "the agent spins while out of descriptors";
  // The stalled requests time out and make room: a new client is served.
  Conn probe(a.port());
  // The probe can only be served once the stalled bodies time out and free descriptors, hence the
  // 60 s read limit.
  ASSERT_TRUE(probe.Send("GET /gatewarden/agent/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(statusLine(probe.ReadResponse(60000)), "HTTP/1.1 200 OK");
  stalled.clear();
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
  EXPECT_TRUE(a.Running());
}

bool namespacesWork() {
  // Checks once whether this host lets the test create a private mount namespace, which the
  // shutdown test needs to place its stubs over system paths.
  return std::system("unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
}

TEST(Hardening, ShutdownKillsTheChildrenOfRunningRequests) {
  if (!namespacesWork()) GTEST_SKIP() << "private mount namespaces (unshare --mount as root) are not available";
  TempDir root;
  ::mkdir((root.path() + "/varlib").c_str(), 0755);
  // `nginx -t` hangs (the mode switch gives it no time limit of its own).
  root.Write("bin/nginx", "#!/bin/sh\necho $$ > \"$GW_STATE/pid\"\nexec sleep 60\n", 0755);
  root.Write("waf/modsecurity.conf", "SecRuleEngine On\n");
  // Inside the sh -c script, $0 is root.path(), passed right after it, and "$@" holds the agent's
  // own arguments; in a private mount namespace it binds the stub over the path under /usr/sbin
  // and the temporary varlib over /var/lib, so only the agent sees them.
  std::string wrapper = root.Write("wrapper.sh",
                                   "#!/bin/sh\n"
                                   "exec unshare --mount --propagation private /bin/sh -c '"
                                   "mount --bind \"$0/bin/nginx\" /usr/sbin/nginx && "
                                   "mount --bind \"$0/varlib\" /var/lib && "
                                   "exec \"$GW_AGENT_BIN\" \"$@\"' \"" +
                                       root.path() + "\" \"$@\"\n",
                                   0755);
  Agent a({.configYaml = "server:\n  readOnly: false\nwaf:\n  configPath: " + root.path() + "/waf/modsecurity.conf\n",
           .env = {{"GW_STATE", root.path()}},
           .program = wrapper});
  // The POST blocks while the stub sleeps, so it runs on its own thread, held by pending.
  auto pending = std::async(std::launch::async, [&] { return a.Post("/gatewarden/api/v1/waf/mode?mode=on"); });
  // The stub writes its pid and then execs, which keeps the pid, so the recorded process is the
  // sleep itself.
  ASSERT_TRUE(waitForFile(root.path() + "/pid")) << a.Stderr();
  int child = std::stoi(ReadFile(root.path() + "/pid"));
  ASSERT_TRUE(alive(child));
  a.Signal(SIGTERM);
  // The 15 s limit is far below the stub's 60 s sleep, so a clean exit with the child gone means
  // shutdown killed it.
  EXPECT_EQ(a.Wait(15000), 0) << a.Stderr();
  EXPECT_FALSE(alive(child)) << "nginx -t outlived the agent";
  // Lets the POST, whose lambda refers to a, finish before a goes out of scope.
  pending.wait();
  // Leaves no sleep behind when the check above failed.
  if (alive(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace gatewarden::testsupport
