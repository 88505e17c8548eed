#!/usr/bin/env bash
# Installs the packages, builds the program and runs it. Extra arguments go to the program.
# Without a display the program runs under a virtual X server, unattended (no message boxes).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

# Whether the Vulkan device is Mesa's CPU driver (lavapipe): named by VK_ICD_FILENAMES, or the
# only kind of device vulkaninfo finds.
on_lavapipe() {
  case "${VK_ICD_FILENAMES:-}" in
    *lvp_icd*) return 0 ;;
    ?*) return 1 ;;
  esac
  command -v vulkaninfo >/dev/null 2>&1 || return 1
  local types
  types="$(vulkaninfo --summary 2>/dev/null |
    sed -n 's/^[[:space:]]*deviceType[[:space:]]*=[[:space:]]*//p')"
  [ -n "$types" ] && ! grep -qv '^PHYSICAL_DEVICE_TYPE_CPU' <<<"$types"
}
# The game layer's resolution scale (3) needs a scaled-resolve buffer larger than lavapipe's
# largest buffer: without a scale of the user's own, a run on lavapipe uses 1.
use_lavapipe_scale() {
  if [ -z "${QOV_RESOLUTION_SCALE:-}" ] && [ -z "${TOLVANE_RES_SCALE:-}" ] && on_lavapipe; then
    export QOV_RESOLUTION_SCALE=1
    echo "run.sh: the Vulkan device is lavapipe: resolution_scale 1" >&2
  fi
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  use_lavapipe_scale
  exec ./build/game/tolvane "$@"
fi
source scripts/env.sh
use_lavapipe_scale
exec xvfb-run -a -s "-screen 0 1920x1080x24" ./build/game/tolvane "$@"
