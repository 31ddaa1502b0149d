#!/usr/bin/env bash
# The running application under a bare X server (run by CTest through xvfb-run): start-up, the data
# folder, the window and "--hidden", a second launch, Ctrl+W, the global shortcut, the tray's quit,
# a crashed run's leftovers and a failed setup. Every wait is bounded; every process is ended.
# Usage: app_gui_test.sh <morrowen binary> <tray_host binary>
set -uo pipefail
ulimit -c 0
APP=$1
TRAY_HOST=$2
WORK=$(mktemp -d)
PIDS=()
failures=0
passes=0

cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

pass() { echo "ok: $1"; passes=$((passes + 1)); }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }

# A fresh user: HOME and the XDG folders in a new temporary folder.
fresh_user() {
  local u="$WORK/user$1"
  mkdir -p "$u"/{home,run,config,data,cache}
  chmod 700 "$u/run"
  export HOME="$u/home" XDG_RUNTIME_DIR="$u/run" XDG_CONFIG_HOME="$u/config" XDG_DATA_HOME="$u/data"
  export XDG_CACHE_HOME="$u/cache"
  unset DBUS_SESSION_BUS_ADDRESS DESKTOP_STARTUP_ID GIO_LAUNCHED_DESKTOP_FILE
  USER_DIR=$u
}

start_app() {  # start_app <log> [args...]; sets APP_PID
  local log=$1
  shift
  "$APP" "$@" >"$log" 2>&1 &
  APP_PID=$!
  PIDS+=("$APP_PID")
}

# wait_until <seconds> <condition>
wait_until() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if eval "$2"; then return 0; fi
    sleep 0.2
  done
  return 1
}

visible_windows() { xdotool search --onlyvisible --name '^Morrowen$' 2>/dev/null | wc -l; }
any_window() { xdotool search --name '^Morrowen$' 2>/dev/null | head -1; }
ready() { [[ -S "$XDG_RUNTIME_DIR/morrowen/instance.sock" && -n "$(any_window)" ]]; }

stop_app() {
  kill -9 "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
}

# --- a fresh start shows the window and makes the data folder -----------------------------------
fresh_user 1
start_app "$WORK/start.log"
if wait_until 30 '[[ $(visible_windows) -ge 1 ]]'; then
  pass "a fresh start shows the window"
  w=$(xdotool search --onlyvisible --name '^Morrowen$' | head -1)
  size=$(xwininfo -id "$w" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  check "the window opens at 1180 x 760 (got $size)" '[[ $size == 1180x760 ]]'
  check "the data folder holds index.db, store/tmp and thumbs" \
    '[[ -f $HOME/.morrowen/index.db && -d $HOME/.morrowen/store/tmp && -d $HOME/.morrowen/thumbs ]]'
  check "the page keeps nothing under XDG_DATA_HOME" '[[ -z $(ls -A "$XDG_DATA_HOME") ]]'

  # The window cannot be made smaller than 900 x 580.
  xdotool windowsize "$w" 400 300
  sleep 0.5
  size=$(xwininfo -id "$w" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  check "the window keeps its minimum size (got $size)" '[[ $size == 900x580 ]]'
  xdotool windowsize "$w" 1180 760

  # Ctrl+W hides the window; the application keeps running.
  xdotool windowfocus --sync "$w" 2>/dev/null
  xdotool key --clearmodifiers ctrl+w
  check "Ctrl+W hides the window" 'wait_until 10 "[[ \$(visible_windows) -eq 0 ]]"'
  check "the application still runs after Ctrl+W" 'kill -0 $APP_PID'

  # The global shortcut brings it back.
  xdotool key --clearmodifiers ctrl+shift+m
  check "Ctrl+Shift+M shows the hidden window" 'wait_until 10 "[[ \$(visible_windows) -ge 1 ]]"'
else
  fail "a fresh start shows the window"
  cat "$WORK/start.log"
fi

# --- a second launch hands over, ends with 0 and shows the running window -------------------------
w=$(xdotool search --onlyvisible --name '^Morrowen$' | head -1)
[[ -n $w ]] && xdotool windowfocus --sync "$w" 2>/dev/null && xdotool key --clearmodifiers ctrl+w
wait_until 10 '[[ $(visible_windows) -eq 0 ]]'
started=$SECONDS
timeout 20 "$APP" --hidden >"$WORK/second.log" 2>&1
code=$?
check "a second launch ends with 0 (got $code)" '[[ $code -eq 0 ]]'
check "a second launch ends quickly" '(( SECONDS - started < 10 ))'
check "a second launch, even with --hidden, shows the running window" 'wait_until 10 "[[ \$(visible_windows) -ge 1 ]]"'
check "only one instance runs" '[[ $(pgrep -c -f -- "^$APP") -eq 1 ]]'

# --- a crashed run leaves its socket behind: the next start is not blocked ----------------------
stop_app
check "the crashed run left its socket" '[[ -S $XDG_RUNTIME_DIR/morrowen/instance.sock ]]'
wait_until 10 '[[ -z $(any_window) ]]'
start_app "$WORK/restart.log"
check "the next start after a crash comes up" 'wait_until 30 "[[ \$(visible_windows) -ge 1 ]]"'
# Ctrl+Q quits with 0.
w=$(xdotool search --onlyvisible --name '^Morrowen$' | head -1)
[[ -n $w ]] && xdotool windowfocus --sync "$w" 2>/dev/null
xdotool key --clearmodifiers ctrl+q
if wait_until 15 '! kill -0 $APP_PID 2>/dev/null'; then
  wait "$APP_PID"
  code=$?
  check "Ctrl+Q ends the application with 0 (got $code)" '[[ $code -eq 0 ]]'
else
  fail "Ctrl+Q ends the application"
  stop_app
fi

# --- "--hidden" only as the whole argument ----------------------------------------------------
n=2
for args in "--hidden" "first --hidden" "--hidden last" "--name --hidden" "--Hidden" "-hidden" "--hidden=1"; do
  fresh_user $n
  n=$((n + 1))
  # shellcheck disable=SC2086
  start_app "$WORK/args$n.log" $args
  if ! wait_until 30 ready; then
    fail "start with [$args]"
    cat "$WORK/args$n.log"
    stop_app
    continue
  fi
  case "$args" in
    *"--hidden"|"--hidden"*) want=0 ;;
    *) want=1 ;;
  esac
  [[ "$args" == "--hidden=1" ]] && want=1
  if ((want == 1)); then
    check "[$args] shows the window" 'wait_until 15 "[[ \$(visible_windows) -ge 1 ]]"'
  else
    sleep 2
    check "[$args] keeps the window hidden" '[[ $(visible_windows) -eq 0 ]]'
  fi
  stop_app
done

# --- the tray's quit ends the application with 0 -----------------------------------------------
fresh_user tray
"$TRAY_HOST" 60 >"$WORK/tray.log" &
TRAY_PID=$!
PIDS+=("$TRAY_PID")
sleep 0.3
start_app "$WORK/tray-app.log" --hidden
if wait_until 30 '[[ -s $WORK/tray.log ]]' && wait_until 30 ready; then
  pass "the tray icon docks"
  sleep 1
  icon=$(tail -1 "$WORK/tray.log")
  # "Open Morrowen", the first item, shows the hidden window.
  xdotool mousemove --window "$icon" 8 8 click 1
  sleep 1
  xdotool key Down
  sleep 0.3
  xdotool key Return
  check "the tray's Open Morrowen shows the window" 'wait_until 15 "[[ \$(visible_windows) -ge 1 ]]"'
  # Without a window manager the window opens over the tray's strip: move it off.
  w=$(xdotool search --onlyvisible --name '^Morrowen$' | head -1)
  [[ -n $w ]] && xdotool windowmove --sync "$w" 0 100
  sleep 0.5
  xdotool mousemove --window "$icon" 8 8 click 1
  sleep 1
  # The menu opens with nothing selected; Up selects its last item, "Quit Morrowen".
  xdotool key Up
  sleep 0.3
  xdotool key Return
  if wait_until 15 '! kill -0 $APP_PID 2>/dev/null'; then
    wait "$APP_PID"
    code=$?
    check "the tray's quit ends the application with 0 (got $code)" '[[ $code -eq 0 ]]'
  else
    fail "the tray's quit ends the application"
    stop_app
  fi
else
  fail "the tray icon docks"
  cat "$WORK/tray-app.log"
  stop_app
fi
kill "$TRAY_PID" 2>/dev/null

# --- a failed setup: HOME is a file -------------------------------------------------------------
fresh_user file
rm -rf "$HOME"
echo "not a folder" >"$HOME"
timeout 60 "$APP" >"$WORK/fail.out" 2>"$WORK/fail.err"
code=$?
expected="Failed to setup app: error encountered during setup hook: Not a directory (os error 20)"
check "a failed setup aborts (got $code)" '[[ $code -eq 134 ]]'
check "a failed setup writes the exact line" 'grep -qxF "$expected" "$WORK/fail.err"'
check "a failed setup never shows the window" '[[ $(visible_windows) -eq 0 ]]'
[[ $failures -eq 0 ]] || { echo "--- stderr of the failed setup:"; cat "$WORK/fail.err"; }

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
