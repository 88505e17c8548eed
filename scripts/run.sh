#!/usr/bin/env bash
# Installs the packages, builds the program and runs it. Extra arguments go to the program.
# Without a display the program runs under a virtual X server, unattended (no message boxes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec ./build/game/tolvane "$@"
fi
source scripts/env.sh
exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/game/tolvane "$@"
