#!/bin/sh
# Builds the web UI (TypeScript, Vite) into the directory given as the first
# argument. Installs the npm packages of package-lock.json first when they
# are missing or older than the lock file. Without npm it says so in one line
# and succeeds: the agent builds and runs without its UI.
set -eu
out="${1:?usage: ui/build.sh OUTDIR}"
if ! command -v npm >/dev/null 2>&1; then
  echo "ui: npm not found, the web UI is not built (install nodejs and npm, see scripts/setup.sh)"
  exit 0
fi
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
GW_UI_OUT_DIR="$out" npm run --silent build -- --logLevel warn
