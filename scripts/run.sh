#!/usr/bin/env bash
# Installs what the app needs, builds the app alone, and starts it. The tests and what they need
# come with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh app
bash scripts/build.sh morrowen
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "morrowen: no display to show a window on (DISPLAY and WAYLAND_DISPLAY are unset)" >&2
  exit 1
fi
exec build/src/platform/morrowen "$@"
