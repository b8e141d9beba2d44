// scripts/setup.sh against stand-ins for apt-get, dpkg-query and systemctl
// (one recording script on its PATH): what it installs, that no service can
// start while it does, that the units its installs enabled are disabled
// again, and that a host's own services and service policy stay as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/agent.hpp"

namespace {

using namespace gatewarden::testsupport;

const std::string kRepo = GW_SOURCE_DIR;

// State lives in $FAKE: installed (one package a line), enabled (one unit a
// line), files/PKG (what dpkg-query -L lists), calls (one call a line).
// Installing nginx-light brings nginx-common, whose unit the package enables,
// as prometheus's does; systemd enables one unit of its own.
const char* kFake = R"SH(#!/bin/bash
name=${0##*/}
echo "$name $*" >>"$FAKE/calls"
has() { grep -qxF "$2" "$FAKE/$1" 2>/dev/null; }
case $name in
  sudo) exec "$@" ;;
  dpkg-query)
    case $1 in
      -L) cat "$FAKE/files/$2" 2>/dev/null; exit 0 ;;
    esac
    if [ $# -ge 3 ]; then has installed "$3" && echo "install ok installed" && exit 0; exit 1; fi
    while read -r p; do echo "ii  $p"; done <"$FAKE/installed"
    ;;
  apt-get)
    [ "$1" = install ] || exit 0
    echo "policy $("$GW_POLICY_RC_D" start; echo $?)" >>"$FAKE/calls"
    for p in "$@"; do
      case $p in -*|install) continue ;; esac
      echo "$p" >>"$FAKE/installed"
      case $p in
        nginx-light)
          has installed nginx-common || {
            echo nginx-common >>"$FAKE/installed"
            mkdir -p "$FAKE/files"; echo /lib/systemd/system/nginx.service >"$FAKE/files/nginx-common"
            echo nginx.service >>"$FAKE/enabled"
          } ;;
        prometheus)
          mkdir -p "$FAKE/files"; printf '/usr/bin/promtool\n/lib/systemd/system/prometheus.service\n' >"$FAKE/files/prometheus"
          echo prometheus.service >>"$FAKE/enabled" ;;
        systemd)
          mkdir -p "$FAKE/files"; echo /lib/systemd/system/systemd-timesyncd.service >"$FAKE/files/systemd"
          echo systemd-timesyncd.service >>"$FAKE/enabled" ;;
      esac
    done ;;
  systemctl)
    case $1 in
      list-unit-files) while read -r u; do echo "$u enabled enabled"; done <"$FAKE/enabled" ;;
      is-enabled) has enabled "$2" && echo enabled && exit 0; echo disabled; exit 1 ;;
      disable) grep -vxF "$3" "$FAKE/enabled" >"$FAKE/enabled.new"; mv "$FAKE/enabled.new" "$FAKE/enabled" ;;
    esac ;;
esac
)SH";

struct SetupRun {
  std::string calls, installed, enabled, out;
  int status = -1;
};

// setup.sh with this host state: packages installed and units enabled before.
SetupRun runSetup(const TempDir& dir, const std::vector<std::string>& installed, const std::vector<std::string>& enabled) {
  std::string inst, en;
  for (const auto& p : installed) inst += p + "\n";
  for (const auto& u : enabled) en += u + "\n";
  dir.Write("fake/installed", inst);
  dir.Write("fake/enabled", en);
  dir.Write("fake/calls", "");
  dir.Write("bin/fake", kFake, 0755);
  ShellResult r = RunShell("cd '" + dir.path() + "/bin' && for c in sudo dpkg-query apt-get systemctl; do ln -sf fake $c; done && " +
                           "FAKE='" + dir.path() + "/fake' GW_POLICY_RC_D='" + dir.path() + "/policy-rc.d' PATH='" +
                           dir.path() + "/bin':\"$PATH\" bash " + kRepo + "/scripts/setup.sh 2>&1");
  return SetupRun{ReadFile(dir.path() + "/fake/calls"), ReadFile(dir.path() + "/fake/installed"),
             ReadFile(dir.path() + "/fake/enabled"), r.out, r.status};
}

bool has(const std::string& lines, const std::string& line) {
  return ("\n" + lines).find("\n" + line + "\n") != std::string::npos;
}

TEST(SetupScript, BareHostGetsEveryToolAndNoService) {
  TempDir dir;
  SetupRun r = runSetup(dir, {}, {"ssh.service"});
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* p : {"file", "mount", "nginx-light", "prometheus", "systemd", "dpkg-dev", "mmdb-bin", "procps"})
    EXPECT_TRUE(has(r.installed, p)) << p << " not installed:\n" << r.calls;
  // Every service start was refused while the packages went in; the policy
  // is gone afterwards.
  EXPECT_TRUE(has(r.calls, "policy 101")) << r.calls;
  EXPECT_NE(::access((dir.path() + "/policy-rc.d").c_str(), F_OK), 0);
  // The units the installs enabled are disabled; the host's own and
  // systemd's stay.
  EXPECT_FALSE(has(r.enabled, "nginx.service")) << r.enabled;
  EXPECT_FALSE(has(r.enabled, "prometheus.service")) << r.enabled;
  EXPECT_TRUE(has(r.enabled, "ssh.service")) << r.enabled;
  EXPECT_TRUE(has(r.enabled, "systemd-timesyncd.service")) << r.enabled;
  EXPECT_NE(r.out.find("nginx.service was enabled by its package; disabling it"), std::string::npos) << r.out;
}

TEST(SetupScript, HostServicesAndPolicyAreLeftAsTheyWere) {
  TempDir dir;
  // nginx and systemd already there, nginx enabled; a policy of the host's own.
  const std::string policy = "#!/bin/sh\n# the host's\nexit 0\n";
  dir.Write("policy-rc.d", policy, 0755);
  SetupRun r = runSetup(dir, {"nginx-light", "nginx-common", "systemd"}, {"nginx.service", "systemd-timesyncd.service"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.calls, "policy 101")) << r.calls;
  EXPECT_EQ(r.calls.find("systemctl disable"), r.calls.find("systemctl disable --quiet prometheus.service")) << r.calls;
  EXPECT_TRUE(has(r.enabled, "nginx.service")) << r.enabled;
  EXPECT_FALSE(has(r.enabled, "prometheus.service")) << r.enabled;
  EXPECT_EQ(ReadFile(dir.path() + "/policy-rc.d"), policy);
}

}  // namespace
