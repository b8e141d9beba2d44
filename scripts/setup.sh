#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, test and benchmark
# (clang-16 and its runtimes for libFuzzer, llvm for llvm-symbolizer, which
# names the lines in sanitizer reports).
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates curl python3
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libre2-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mmdb-bin modsecurity-crs
  util-linux procps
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

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
