#!/usr/bin/env bash
# Moments side by side with restic, borg and git: builds the corpora in a temporary folder, takes
# Morrowen moments of them and runs the three peers on the same trees in the same run, then prints
# one table (medians: wall time, CPU time, peak RSS, and our time divided by each peer's).
#
#   bench/compare.sh [options of bench/compare.py]
#     --rounds N          rounds of the no-change and edited scenarios (default 5)
#     --first-rounds N    rounds of the first snapshots (default 3)
#     --corpora src,media which trees (default both)
#     --work DIR          work folder (default: a new folder in $TMPDIR); it decides the disk
#     --keep              keep the work folder
#
# Environment: BUILD_DIR (default: build-bench beside the repository) for the Release build of
# moment_bench. Installs restic and borgbackup with apt-get when they are missing. Not part of CI.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gen="$repo/../shared/bench/gen_corpus.py"
[ -f "$gen" ] || gen=/work/shared/bench/gen_corpus.py
[ -f "$gen" ] || { echo "compare.sh: gen_corpus.py not found" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
missing=()
command -v restic >/dev/null || missing+=(restic)
command -v borg >/dev/null || missing+=(borgbackup)
command -v git >/dev/null || missing+=(git)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

build="${BUILD_DIR:-$repo/../build-bench}"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" moment_bench >/dev/null

exec python3 "$repo/bench/compare.py" --bench "$build/bench/moment_bench" --gen "$gen" "$@"
