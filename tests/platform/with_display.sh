#!/usr/bin/env bash
# Runs a command on an X server of its own, then ends the server: with_display.sh <command> [args...]
#
# Xvfb picks a free display number itself (-displayfd) and says which once it accepts clients, so
# tests started side by side, and servers other people run on this machine, never meet: no fixed
# number, no lock-file race as with "xvfb-run -a". The server listens on its local socket only and
# admits only holders of a fresh cookie (a wildcard entry of a private XAUTHORITY file).
# The command's exit code is this script's; 125 when no server could be started.
set -u
SCREEN=${MORROWEN_TEST_SCREEN:-1600x1000x24}
work=$(mktemp -d "${TMPDIR:-/tmp}/morrowen-display.XXXXXX") || exit 125
server=
child=

finish() {
  [[ -n $child ]] && kill "$child" 2>/dev/null
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

cookie=$(mcookie 2>/dev/null || od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# Family "wild" (ffff), no address, no display number: valid for whatever number the server takes.
printf 'ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 %s\n' "$cookie" |
  xauth -q -f "$work/auth" nmerge - 2>/dev/null || exit 125

Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp -auth "$work/auth" 3>"$work/display" 2>"$work/server.log" &
server=$!
# The number arrives, ending in a line feed, once the server takes connections.
for ((i = 0; i < 600; i++)); do
  [[ $(tail -c 1 "$work/display" 2>/dev/null | od -An -c | tr -d ' ') == '\n' ]] && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "with_display: Xvfb did not start:" >&2
    cat "$work/server.log" >&2
    exit 125
  fi
  sleep 0.05
done
number=$(tr -d '\n' <"$work/display")
if [[ -z $number ]]; then
  echo "with_display: Xvfb gave no display number within 30 s" >&2
  exit 125
fi

export DISPLAY=":$number" XAUTHORITY="$work/auth"
"$@" &
child=$!
wait "$child"
code=$?
child=
exit "$code"
