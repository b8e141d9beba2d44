// The agent as a process: options, exit statuses, log lines and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/agent.hpp"

namespace gatewarden::testsupport {
namespace {

const std::string kVersionLine = "quorix-gatewarden-agent 0.9.6 commit=rpm stream=Quorix.Container\n";
const std::string kDefaultCheck =
    "OK: quorix.gatewarden.agent.v1 listen=127.0.0.1:9443 ui.enabled=true ui.dir=/usr/share/gatewarden/ui "
    "runtime=container serviceManager=none\n";

// Every log line starts with the local time as YYYY/MM/DD HH:MM:SS.
void expectLogPrefix(const std::string& log) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");
  std::istringstream in(log);
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(Process, VersionAndCheckConfig) {
  TempDir tmp;
  std::string missing = tmp.path() + "/none.yaml";
  // Before the check line: which file was read, here none.
  const std::string none = "no file at " + missing + ": built-in defaults\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
  };
  const Case cases[] = {
      {{"-version"}, {}, kVersionLine},
      {{"--version", "-check-config"}, {}, kVersionLine},
      // The configuration is not read for the version line, even when broken.
      {{"-version", "-config", tmp.path()}, {}, kVersionLine},
      {{"-check-config", "-config", missing}, {}, none + kDefaultCheck},
      {{"-check-config=true", "--config=" + missing}, {}, none + kDefaultCheck},
      {{"-check-config", "-config", missing, "-listen", "0.0.0.0:9443"},
       {{"GATEWARDEN_AGENT_LISTEN", "10.0.0.1:1"}},
       none + "OK: quorix.gatewarden.agent.v1 listen=0.0.0.0:9443 ui.enabled=true ui.dir=/usr/share/gatewarden/ui "
       "runtime=container serviceManager=none\n"},
      {{"-check-config", "-config", missing, "-listen", ""},
       {{"GATEWARDEN_AGENT_LISTEN", "127.0.0.2:7"}, {"GATEWARDEN_AGENT_UI_ENABLED", "0"}},
       none + "OK: quorix.gatewarden.agent.v1 listen=127.0.0.2:7 ui.enabled=false ui.dir=/usr/share/gatewarden/ui "
       "runtime=container serviceManager=none\n"},
      {{"-check-config", "-config", missing, "-ui-dir", "/srv/ui"},
       {{"GATEWARDEN_AGENT_CONFIG", tmp.path()}},
       none + "OK: quorix.gatewarden.agent.v1 listen=127.0.0.1:9443 ui.enabled=true ui.dir=/srv/ui runtime=container "
       "serviceManager=none\n"},
  };
  for (const auto& c : cases) {
    RunOutput r = RunAgent(c.args, c.env);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Process, ConfigFileAndEnvironmentReachTheCheckLine) {
  TempDir tmp;
  std::string cfg = tmp.Write("agent.yaml",
                              "schema: custom.v1 # comment\nserver:\n  listen: 0.0.0.0:9000\nruntime:\n"
                              "  mode: host\n  serviceManager: systemd\nui:\n  enabled: off\n");
  RunOutput r = RunAgent({"-check-config", "-config", cfg});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "config file: " + cfg + "\n" + "OK: custom.v1 listen=0.0.0.0:9000 ui.enabled=false ui.dir=/usr/share/gatewarden/ui runtime=host "
            "serviceManager=systemd\n");
  // The environment names the file when the option does not.
  RunOutput e = RunAgent({"-check-config"}, {{"GATEWARDEN_AGENT_CONFIG", cfg}});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out.rfind("config file: " + cfg + "\n", 0), 0u) << e.out;
  EXPECT_NE(e.out.find("listen=0.0.0.0:9000"), std::string::npos);
  EXPECT_EQ(e.err, "");
}

// A misspelt key is no longer silently a default: the check warns of each
// key line that sets nothing, on standard error, and still succeeds.
TEST(Process, CheckConfigWarnsOfUnknownKeys) {
  TempDir tmp;
  const std::string cfg = tmp.Write("agent.yaml",
                                    "server:\n  listn: 0.0.0.0:9000\n  readOnly: true\nsever:\n  listen: x:1\n"
                                    "waf:\n  auditAnalytics:\n    tier: pro\n  modulePath: /x.so\n");
  RunOutput r = RunAgent({"-check-config", "-config", cfg});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "config file: " + cfg + "\n" + kDefaultCheck);
  EXPECT_EQ(r.err, "warning: " + cfg + " line 2: unknown key \"listn\" in server, ignored\n" +
                       "warning: " + cfg + " line 5: unknown key \"listen\" in sever, ignored\n" +
                       "warning: " + cfg + " line 9: unknown key \"modulePath\" in waf.auditAnalytics, ignored\n");
}

// An over-long line stops the agent with the scan error, its file and line.
TEST(Process, OverLongConfigLineIsAScanError) {
  TempDir tmp;
  const std::string cfg = tmp.Write("agent.yaml", "ui:\n  title: " + std::string(70000, 'x') + "\n");
  RunOutput r = RunAgent({"-check-config", "-config", cfg});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("load config: scan config: " + cfg + " line 2 is longer than 65536 bytes"),
            std::string::npos)
      << r.err;
}

TEST(Process, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPart;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of gatewarden-agent:"},
      {{"--help"}, 0, "-check-config"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version"},
      {{"-config"}, 2, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    RunOutput r = RunAgent(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 2) {
      EXPECT_NE(r.err.find("-ui-dir string"), std::string::npos) << "usage follows the error";
    }
  }
}

TEST(Process, UnreadableConfigIsFatal) {
  TempDir tmp;
  RunOutput r = RunAgent({"-config", tmp.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("load config: read " + tmp.path() + ": is a directory"), std::string::npos) << r.err;
  expectLogPrefix(r.err);
  // Nothing listened: no start-up line.
  EXPECT_EQ(r.err.find("listening on"), std::string::npos);
}

TEST(Process, StartupLinesSighupAndTerm) {
  Agent a;
  ASSERT_TRUE(a.WaitForLog("UI enabled"));
  std::string log = a.Stderr();
  EXPECT_NE(log.find("Quorix GateWarden Agent 0.9.6 listening on http://127.0.0.1:" + std::to_string(a.port()) +
                     "/gatewarden runtime=container serviceManager=none"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Quorix GateWarden UI enabled at /gatewarden/ui/ from /usr/share/gatewarden/ui"),
            std::string::npos);

  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitForLog("SIGHUP received"));
  a.Signal(SIGHUP);
  const std::string hup = "SIGHUP received: config reload is planned; current config kept";
  for (int i = 0; i < 500; ++i) {
    std::string l = a.Stderr();
    if (l.find(hup, l.find(hup) + 1) != std::string::npos) break;
    usleep(10000);
  }
  log = a.Stderr();
  auto first = log.find(hup);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(hup, first + 1), std::string::npos) << "two identical lines";
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200) << "still serving after SIGHUP";
  expectLogPrefix(log);

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0);
}

TEST(Process, SigintEndsWithStatusZeroAndUILineOnlyWhenEnabled) {
  Agent a({.configYaml = "ui:\n  enabled: false\n"});
  ASSERT_TRUE(a.WaitForLog("listening on"));
  EXPECT_EQ(a.Get("/gatewarden/agent/healthz").status, 200);
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(a.Stderr().find("UI enabled"), std::string::npos);
}

TEST(Process, AddressInUseIsFatalAfterStartupLines) {
  Agent first;
  ASSERT_EQ(first.Get("/gatewarden/agent/healthz").status, 200);
  Agent second({.args = {"-listen", "127.0.0.1:" + std::to_string(first.port())}, .autoListen = false,
                .waitReady = false});
  EXPECT_EQ(second.Wait(), 1);
  std::string log = second.Stderr();
  EXPECT_NE(log.find("listening on"), std::string::npos);
  EXPECT_NE(log.find("http server: listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                     ": bind: address already in use"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace gatewarden::testsupport
