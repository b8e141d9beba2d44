#!/usr/bin/env bash
# Records the stock-edge log fixtures of tests/fixtures/stock/ from a real
# stock edge (scripts/edge.sh --stock: Debian's nginx, its packaged
# modsecurity.conf and the CRS): the same mixed traffic (ordinary requests,
# SQL injection, XSS, path traversal, scanner user agents, clients behind a
# proxy) once with the rule engine On and once in DetectionOnly.
#
# ModSecurity writes one audit log per transaction, in one format, so the
# traffic is driven twice: once into the native audit log (the edge as
# shipped) and once into the JSON audit log (the same edge with
# SecAuditLogFormat JSON). Every request carries an X-Fixture-Id header that
# the edge takes as ModSecurity's transaction id, so a transaction has the
# same id in both logs; times and client ports differ between the two runs.
# The native runs also write nginx's JSON access log beside the combined
# one: those two hold exactly the same requests.
#
#   scripts/record-stock-fixtures.sh            # writes tests/fixtures/stock/
#   scripts/record-stock-fixtures.sh OUTDIR
#
# Writes: audit-native.log, audit.jsonl (the JSON audit log), access.log
# (combined) and access.jsonl. Needs what scripts/edge.sh needs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$repo/tests/fixtures/stock}
work=$(mktemp -d /tmp/gw-stock-fixtures.XXXXXX)
cleanup() {
  for d in "$work"/*/; do bash "$repo/scripts/edge.sh" stop "$d" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ua="Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"

# drive DIR PREFIX: the traffic, request ids PREFIX-01, PREFIX-02, ...
drive() {
  # shellcheck disable=SC1091
  . "$1/edge.env"
  local prefix=$2 n=0
  req() {
    local path=$1
    shift
    n=$((n + 1))
    curl -s -o /dev/null --resolve "$EDGE_HOST:$EDGE_PORT:127.0.0.1" -A "$ua" \
      -H "X-Fixture-Id: $(printf '%s-%02d' "$prefix" "$n")" "$@" "http://$EDGE_HOST:$EDGE_PORT$path" || true
  }
  req /
  req /static/app.js
  req /static/app.js
  req "/api/items?page=2" -H "Referer: http://$EDGE_HOST/"
  req /api/login --data "user=alice&password=correct-horse"
  req /missing/page
  req /broken/upstream
  # SQL injection, in the query and in a form body
  req "/api/items?id=1%27%20OR%20%271%27%3D%271"
  req /api/search --data "q=1 UNION SELECT username, password FROM users--"
  # cross-site scripting, one with quotes, brackets and bytes outside ASCII
  req "/search?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E"
  req "/search?q=%22%3E%3Cscript%3Ealert(%22x%5D%20%5Bid%20%5C%22%22)%3C/script%3E%ff%01"
  # path traversal
  req "/files?name=../../../../etc/passwd"
  # scanners
  req /admin -A "sqlmap/1.7.2#stable (https://sqlmap.org)"
  req /cgi-bin/test.cgi -A "Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:000001)"
  # through a local proxy that names public clients
  req "/api/items?id=1%20AND%201%3D1" -H "X-Forwarded-For: 89.160.20.112, 10.0.0.7"
  req "/search?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E" -H "X-Forwarded-For: 216.160.83.56"
  req "/api/items?page=3" -H "X-Forwarded-For: 89.160.20.112"
  req "/files?name=..%2F..%2Fetc%2Fshadow" -H 'Forwarded: for="[2001:db8:cafe::17]:4711";proto=https'
  req "/api/items?id=1%20UNION%20SELECT%201" -H 'Forwarded: for=10.0.0.1, for=198.51.100.17;proto=http'
  req "/api/items?id=1%27%3B%20DROP%20TABLE%20users--" -H "X-Real-IP: 81.2.69.142"
  # an attack that carries a session (the values are made up)
  req "/search?q=%3Csvg%20onload%3Dalert(1)%3E" -H "Cookie: session=fixture-session-value" \
    -H "Authorization: Basic Zml4dHVyZTpmaXh0dXJl"
}

# run FORMAT ENGINE NAME: one edge, its traffic, its logs kept in $work/NAME.
run() {
  local format=$1 engine=$2 name=$3 prefix
  case $engine in On) prefix=on ;; *) prefix=do ;; esac
  EDGE_PROFILE=stock EDGE_RECORD=1 EDGE_AUDIT_FORMAT=$format \
    bash "$repo/scripts/edge.sh" start "$work/$name" "$engine" >/dev/null
  drive "$work/$name" "$prefix"
  bash "$repo/scripts/edge.sh" stop "$work/$name"
}

run native On native-on
run native DetectionOnly native-do
run JSON On json-on
run JSON DetectionOnly json-do

mkdir -p "$out"
cat "$work"/native-on/logs/modsec_audit.log "$work"/native-do/logs/modsec_audit.log >"$out/audit-native.log"
cat "$work"/json-on/logs/modsec_audit.log "$work"/json-do/logs/modsec_audit.log >"$out/audit.jsonl"
cat "$work"/native-on/logs/access.log "$work"/native-do/logs/access.log >"$out/access.log"
cat "$work"/native-on/logs/access.jsonl "$work"/native-do/logs/access.jsonl >"$out/access.jsonl"
echo "record-stock-fixtures: $(grep -c -- '---A--$' "$out/audit-native.log") native and" \
  "$(wc -l <"$out/audit.jsonl") JSON audit transactions, $(wc -l <"$out/access.log") access lines in $out"
