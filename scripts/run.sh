#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground with the built-in
# defaults (http://127.0.0.1:9443/gatewarden/), serving this repository's UI.
# Extra arguments go to the agent, e.g. -config ./agent.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/gatewarden-agent -ui-dir "$PWD/ui" "$@"
