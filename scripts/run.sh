#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground with the built-in
# defaults (http://127.0.0.1:9443/gatewarden/), serving the web UI built into
# build/ui (an installed /usr/share/gatewarden/ui when the build has none).
# Extra arguments go to the agent, e.g. -config ./agent.yaml.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
ui_dir="$PWD/build/ui"
if [ ! -f "$ui_dir/index.html" ]; then
  if [ -f /usr/share/gatewarden/ui/index.html ]; then
    ui_dir=/usr/share/gatewarden/ui
    echo "run.sh: build/ui was not built (npm missing?), serving the installed UI from $ui_dir" >&2
  else
    echo "run.sh: build/ui was not built (npm missing?): the UI route answers \"UI files are not installed\", the API is unaffected" >&2
  fi
fi
exec build/gatewarden-agent -ui-dir "$ui_dir" "$@"
