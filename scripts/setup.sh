#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, test and benchmark
# (clang-16 and its runtimes for libFuzzer, llvm for llvm-symbolizer, which
# names the lines in sanitizer reports).
# Idempotent: packages already present are left alone.
#
# Nothing is installed as a service: nginx, prometheus (for promtool) and
# systemd (for systemd-analyze) are installed while /usr/sbin/policy-rc.d
# forbids every service start, and the units these installs newly enabled are
# disabled again. A service the host already had enabled or running is left
# as it was. GW_POLICY_RC_D names another policy file (for the tests).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates curl python3
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libre2-dev libfmt-dev libmaxminddb-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mmdb-bin modsecurity-crs
  util-linux mount procps
  file  # cpack's dpkg-shlibdeps step needs it to build the Debian package
  nginx-light wrk
  libnginx-mod-http-modsecurity goaccess libsimdjson-dev
  prometheus  # for promtool, which checks the /metrics text in the tests
  clang-16 libclang-rt-16-dev llvm
  dpkg-dev systemd  # the Debian package is built and its unit checked in the tests
  nodejs npm chromium chromium-driver  # the web UI's build and its browser tests
)

# Node.js from elsewhere (NodeSource's nodejs bundles npm, and Debian's npm
# package conflicts with it) is used as it is: only a missing command is
# installed from Debian.
present_command() {
  case "$1" in
    nodejs) command -v node >/dev/null 2>&1 ;;
    npm) command -v npm >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

missing=()
for p in "${packages[@]}"; do
  present_command "$p" && continue
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ "${#missing[@]}" -gt 0 ] || exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
policy=${GW_POLICY_RC_D:-/usr/sbin/policy-rc.d}
work=$(mktemp -d)

# The packages and the enabled unit files before the install.
installed_packages() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '$1 == "ii" { print $2 }' | sort -u; }
enabled_units() {
  command -v systemctl >/dev/null 2>&1 || return 0
  systemctl list-unit-files --no-legend --no-pager --state=enabled 2>/dev/null | awk '{ print $1 }' | sort -u
}
installed_packages >"$work/packages.before"
enabled_units >"$work/units.before"

# No service starts while the packages go in: a policy that refuses every
# action, in place of (and then back to) any policy the host has.
restore_policy() {
  if [ -e "$work/policy.saved" ]; then
    "${sudo_cmd[@]}" cp -p "$work/policy.saved" "$policy"
  else
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
  rm -rf "$work"
}
[ -e "$policy" ] && cp -p "$policy" "$work/policy.saved"
trap restore_policy EXIT
printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages.\nexit 101\n' >"$work/policy"
"${sudo_cmd[@]}" install -m 755 "$work/policy" "$policy"

"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

# Units of the packages this install added that are enabled now and were not
# before: disabled again (systemd's own units are the init system's, not
# services, and stay as the package set them).
installed_packages | comm -13 "$work/packages.before" - >"$work/packages.new"
if command -v systemctl >/dev/null 2>&1 && [ -s "$work/packages.new" ]; then
  while read -r pkg; do
    case $pkg in systemd | systemd-*) continue ;; esac
    dpkg-query -L "$pkg" 2>/dev/null |
      sed -nE 's#^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket|timer|path))$#\2#p'
  done <"$work/packages.new" | sort -u >"$work/units.new"
  while read -r unit; do
    grep -qxF "$unit" "$work/units.before" && continue
    [ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" = enabled ] || continue
    echo "setup: $unit was enabled by its package; disabling it (nothing is installed as a service)"
    "${sudo_cmd[@]}" systemctl disable --quiet "$unit" ||
      echo "setup: could not disable $unit; disable it by hand: systemctl disable $unit" >&2
  done <"$work/units.new"
fi
