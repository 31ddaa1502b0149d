#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the page's unit and browser
# tests, then the C++ tests through CTest (GUI tests under Xvfb). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
MORROWEN_TESTS=ON bash scripts/build.sh
status=0
if [[ -f ui/package.json ]]; then
  (cd ui && npm test --silent && npm run e2e --silent) || status=1
fi
(cd build && ctest --output-on-failure -j"$(nproc)") || status=1
exit $status
