#!/usr/bin/env bash
# Configures and builds into build/, the page first (the program embeds it).
#   build.sh              everything: the app, the tests and the benchmarks
#   build.sh TARGET...    only those targets and what they need (scripts/run.sh: morrowen)
# MORROWEN_TESTS=ON makes a build without GoogleTest fail instead of leaving the tests out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f ui/package.json ]]; then
  (cd ui && npm run build --silent)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  ${MORROWEN_TESTS:+-DMORROWEN_TESTS=$MORROWEN_TESTS} >/dev/null
if (($#)); then
  cmake --build build --target "$@"
else
  cmake --build build
fi
