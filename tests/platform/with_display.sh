#!/usr/bin/env bash
# Runs a command on an X server of its own, then ends the server: with_display.sh <command> [args...]
#
# Xvfb picks a free display number itself (-displayfd) and says which once it accepts clients, so
# tests started side by side, and servers other people run on this machine, never meet: no fixed
# number, no lock-file race as with "xvfb-run -a". The server listens on its local socket only and
# admits only holders of a fresh cookie (a wildcard entry of a private XAUTHORITY file).
#
# The command runs in a session of its own with a home and XDG folders of its own, so tests side by
# side share no caches, runtime folder or settings; whatever it leaves running is ended with it.
# A watchdog stops it after MORROWEN_TEST_WATCHDOG seconds (CTest sets that below its own time-out,
# which would end the test without a word): it first prints the last step the command named (see
# step in gui_lib.sh), the windows on the display and the command's processes.
# The command's exit code is this script's; 124 when the watchdog stopped it, 125 when no server
# could be started.
set -u
SCREEN=${MORROWEN_TEST_SCREEN:-1600x1000x24}
WATCHDOG=${MORROWEN_TEST_WATCHDOG:-540}
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=gui_lib.sh
source "$here/gui_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/morrowen-display.XXXXXX") || exit 125
server=
child=

# The command's session: everything it started and did not end (web processes of a killed program,
# a helper a failed step left behind), which would otherwise hold locks, servers or CTest's pipe.
end_session() {
  kill -TERM -- "-$child" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    pgrep -s "$child" >/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$child" 2>/dev/null
}

finish() {
  [[ -n $child ]] && end_session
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

# -noreset: by default the server starts over each time its last client leaves, and a client that
# connects meanwhile is cut off ("cannot open a display"). Between steps a test often has no client
# on the server but the tools it polls with, each of which connects and leaves; on a busy machine
# a program started then failed to open the display now and again.
Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp -noreset -auth "$work/auth" 3>"$work/display" 2>"$work/server.log" &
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
mkdir -p "$work"/{home,run,config,data,cache} && chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache"
unset DBUS_SESSION_BUS_ADDRESS
# The bare server has no accessibility bus to look for; Python writes each line as it is printed.
export NO_AT_BRIDGE=1 PYTHONUNBUFFERED=1
export MORROWEN_TEST_STEP_FILE="$work/step"

setsid "$@" &
child=$!
started=$SECONDS
code=
while kill -0 "$child" 2>/dev/null; do
  if ((SECONDS - started >= WATCHDOG)); then
    echo "with_display: ${*:1:2} still runs after $WATCHDOG s: stopping it"
    echo "with_display: its last step: $(cat "$work/step" 2>/dev/null || echo '(none named)')"
    echo "with_display: windows"
    seen_windows | sed 's/^/  /'
    echo "with_display: processes"
    ps -o pid,ppid,stat,etime,wchan:24,args -s "$child" | sed 's/^/  /'
    end_session
    code=124
    break
  fi
  sleep 1
done
wait "$child"
status=$?
[[ -z $code ]] && code=$status
end_session
child=
exit "$code"
