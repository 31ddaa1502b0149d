#!/usr/bin/env bash
# Installs what is missing, builds, and starts Morrowen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "morrowen: no display to show a window on (DISPLAY and WAYLAND_DISPLAY are unset)" >&2
  exit 1
fi
if [[ ! -x build/src/platform/morrowen ]]; then
  echo "morrowen: the desktop shell is not built yet; the engine and its tests are (scripts/test.sh)" >&2
  exit 1
fi
exec build/src/platform/morrowen "$@"
