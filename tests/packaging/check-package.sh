#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory
# (default build/) and checks it: control fields and dependencies, maintainer
# scripts, the files it installs, the unpacked binary and configuration, and
# the systemd unit (syntax and systemd-analyze's exposure score).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
# Highest acceptable "systemd-analyze security" exposure (0 best, 10 worst;
# below 4.0 is "OK").
max_exposure=${GW_MAX_EXPOSURE:-2.0}

fail() { echo "check-package: $*" >&2; exit 1; }

# cmake's cpack, dpkg-dev's dpkg-shlibdeps (which cpack runs, and which
# needs file), systemd's systemd-analyze.
for tool in cpack dpkg-deb dpkg-shlibdeps file systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (Debian packages cmake, dpkg-dev, file, systemd; scripts/setup.sh installs them)"
done

rm -f "$build"/gatewarden-agent_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack failed"; }
debs=("$build"/gatewarden-agent_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $build"
deb=${debs[0]}
echo "package: $deb"

info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = gatewarden-agent ] || fail "Package: $(field Package)"
version=$(sed -n 's/^project(gatewarden_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# From dpkg-shlibdeps (the libraries the binary links) and by hand (libcurl,
# opened at run time; adduser, for postinst).
for dep in libc6 libstdc++6 libre2-9 libfmt9 libmaxminddb0 libboost-json1.81.0 libboost-url1.81.0 "libcurl4 (>= 7.85.0)" adduser; do
  grep -qF "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[ "$(field Recommends)" = mmdb-bin ] || fail "Recommends: $(field Recommends)"
for script in postinst prerm postrm conffiles; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +[*]? *$script( |$)" <<<"$info" || fail "no $script in the control archive"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --control "$deb" "$tmp/DEBIAN"
[ "$(cat "$tmp/DEBIAN/conffiles")" = /etc/gatewarden/agent.yaml ] || fail "conffiles: $(cat "$tmp/DEBIAN/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$tmp/DEBIAN/$s" ] || fail "$s is not executable"
  sh -n "$tmp/DEBIAN/$s" || fail "$s: syntax error"
done

# postinst against recording stand-ins for the account and systemd helpers:
# a new install creates the group and user and enables the unit; an upgrade
# (user there) creates nothing and keeps the unit's state.
mkdir -p "$tmp/fake"
cat >"$tmp/fake/record" <<'END'
#!/bin/sh
echo "${0##*/} $*" >>"$FAKE_LOG"
[ "${0##*/}" != getent ] || exit "$FAKE_GETENT"
END
chmod +x "$tmp/fake/record"
for cmd in getent addgroup adduser deb-systemd-helper; do ln -s record "$tmp/fake/$cmd"; done
postinst() {  # $1: getent status (2: no such account), then postinst's arguments
  : >"$tmp/calls"
  FAKE_LOG="$tmp/calls" FAKE_GETENT=$1 PATH="$tmp/fake:$PATH" sh "$tmp/DEBIAN/postinst" "${@:2}" ||
    fail "postinst $*: status $?"
}
postinst 2 configure
for call in "addgroup --system --quiet gatewarden" \
            "adduser --system --quiet --ingroup gatewarden --no-create-home --home /nonexistent --shell /usr/sbin/nologin --gecos GateWarden agent gatewarden" \
            "adduser --quiet gatewarden adm" "deb-systemd-helper enable gatewarden-agent.service"; do
  grep -qxF "$call" "$tmp/calls" || fail "postinst configure (new install) did not run: $call; ran: $(cat "$tmp/calls")"
done
postinst 0 configure "$version"
! grep -qE '^(addgroup|adduser --system)' "$tmp/calls" || fail "postinst (upgrade) recreated the account: $(cat "$tmp/calls")"
grep -qxF "adduser --quiet gatewarden adm" "$tmp/calls" || fail "postinst (upgrade) did not keep the user in adm"

contents=$(dpkg-deb --contents "$deb")
has() { grep -qE "^$2 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$1\$" <<<"$contents" || fail "missing or wrong mode: $2 /$1"; }
has usr/bin/gatewarden-agent -rwxr-xr-x
has usr/lib/systemd/system/gatewarden-agent.service -rw-r--r--
has etc/gatewarden/agent.yaml -rw-r--r--
has usr/share/gatewarden/ui/index.html -rw-r--r--
has usr/share/doc/gatewarden-agent/README.md -rw-r--r--
has usr/share/doc/gatewarden-agent/examples/agent.yaml.example -rw-r--r--
has usr/share/doc/gatewarden-agent/examples/write-route.conf -rw-r--r--
has usr/share/doc/gatewarden-agent/examples/grafana/gatewarden-dashboard.json -rw-r--r--
has usr/share/doc/gatewarden-agent/examples/prometheus/gatewarden-alerts.yml -rw-r--r--
has usr/share/doc/gatewarden-agent/examples/pod/gatewarden-pod.yaml -rw-r--r--
if [ -f agent.debian.yaml ]; then has usr/share/doc/gatewarden-agent/examples/agent.debian.yaml -rw-r--r--; fi
! grep -qE '\./usr/local/|node_modules|package\.json' <<<"$contents" || fail "stray files: $(grep -E '\./usr/local/|node_modules|package\.json' <<<"$contents")"

# The unpacked binary runs, and reads the packaged configuration.
dpkg-deb -x "$deb" "$tmp/root"
out=$("$tmp/root/usr/bin/gatewarden-agent" -version)
grep -q "^quorix-gatewarden-agent $version " <<<"$out" || fail "-version: $out"
out=$("$tmp/root/usr/bin/gatewarden-agent" -config "$tmp/root/etc/gatewarden/agent.yaml" -check-config)
grep -q '^OK: quorix.gatewarden.agent.v1 listen=127.0.0.1:9443 ' <<<"$out" || fail "-check-config: $out"
cmp -s "$tmp/root/usr/share/gatewarden/ui/index.html" "$build/ui/index.html" || fail "UI index.html differs from $build/ui"

# The unit: what it must say, systemd's own syntax check, and its exposure.
unit="$tmp/root/usr/lib/systemd/system/gatewarden-agent.service"
for line in "User=gatewarden" "SupplementaryGroups=adm" "NoNewPrivileges=yes" "ProtectSystem=strict" \
            "StateDirectory=gatewarden/generated/waf" "PrivateTmp=yes" "ProtectHome=yes" \
            "Restart=on-failure" "ExecStart=/usr/bin/gatewarden-agent -config /etc/gatewarden/agent.yaml" \
            "Nice=19" "IOSchedulingClass=idle"; do
  grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done
grep -qE '^SystemCallFilter=@system-service$' "$unit" || fail "unit lacks a system-call filter"
verify=$(systemd-analyze verify --root="$tmp/root" /usr/lib/systemd/system/gatewarden-agent.service 2>&1 || true)
! grep -qiE 'unknown|invalid|failed to parse|ignoring' <<<"$verify" || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=true --threshold=100 "$unit" 2>&1) || fail "systemd-analyze security: $security"
score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$security")
echo "systemd-analyze security: $(grep 'Overall exposure' <<<"$security" | sed 's/^[^A-Za-z]*//')"
[ -n "$score" ] || fail "no exposure score: $security"
awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s <= m) }' || fail "exposure $score is above $max_exposure"
echo "check-package: OK"
