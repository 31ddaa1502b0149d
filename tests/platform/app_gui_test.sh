#!/usr/bin/env bash
# The running application under a bare X server (run by CTest through xvfb-run): start-up, the data
# folder, the window and "--hidden", a second launch, Ctrl+W, the global shortcut (and a start while
# another program holds its keys), the tray's items, a crashed run's leftovers and a failed setup.
# Every wait is bounded; every process is ended.
# Usage: app_gui_test.sh <morrowen binary> <tray_host binary> <morrowen-harness binary>
set -uo pipefail
ulimit -c 0
APP=$1
TRAY_HOST=$2
HARNESS=$3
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

# harness <request line>: one page command on the current user's data, through the command harness
# (only while the application is not running); prints the answer line.
harness() { printf '%s\n' "$1" | timeout 60 "$HARNESS" 2>/dev/null; }

# Windows of one process: windows_of <pid> [--onlyvisible]
windows_of() { xdotool search --all $2 --pid "$1" --name '^Morrowen$' 2>/dev/null | wc -l; }

# open_tray_item <downs>: opens the tray menu and chooses the item reached by that many Down keys
# (separators are skipped: 1 open, 2 name, 3 all).
open_tray_item() {
  xdotool mousemove --window "$icon" 8 8 click 1
  sleep 1
  for ((k = 0; k < $1; k++)); do
    xdotool key Down
    sleep 0.2
  done
  xdotool key Return
}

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

  # The page's own title bar drags the window; the page below it does not.
  position() { xdotool getwindowgeometry "$w" | awk '/Position:/{print $2}'; }
  drag_from() {  # drag_from <x> <y>: press there, move by 100,80, release
    xdotool mousemove --window "$w" "$1" "$2" mousedown 1
    sleep 0.3
    for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool mousemove_relative 10 8; sleep 0.05; done
    xdotool mouseup 1
    sleep 0.5
  }
  sleep 2
  xdotool windowmove --sync "$w" 0 0
  drag_from 1100 700
  check "a drag on the page does not move the window (at $(position))" '[[ $(position) == 0,0 ]]'
  drag_from 400 30
  check "a drag on the title bar moves the window (to $(position))" '[[ $(position) == 100,80 ]]'
  xdotool windowmove --sync "$w" 0 0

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

# --- the tray's items: open, a quick save, a moment in every folder, quit --------------------------
fresh_user tray
# Four folders: continuous, manual, paused, and one whose path is gone.
for f in plain manualmode paused missing; do mkdir -p "$HOME/$f" && echo "$f" >"$HOME/$f/f.txt"; done
harness "1	add_folder	{\"path\":\"$HOME/plain\"}" >/dev/null
harness "2	add_folder	{\"path\":\"$HOME/manualmode\",\"mode\":\"manual\"}" >/dev/null
harness "3	add_folder	{\"path\":\"$HOME/paused\"}" >/dev/null
harness "4	add_folder	{\"path\":\"$HOME/missing\"}" >/dev/null
harness "5	set_folder_paused	{\"id\":3,\"paused\":true}" >/dev/null
rm -rf "$HOME/missing"
check "four folders to start with" '[[ $(harness "6	list_folders	{}" | grep -o "\"snapshotCount\":1" | wc -l) -eq 4 ]]'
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
  open_tray_item 1
  check "the tray's Open Morrowen shows the window" 'wait_until 15 "[[ \$(visible_windows) -ge 1 ]]"'
  # Without a window manager the window opens over the tray's strip: move it off.
  w=$(xdotool search --onlyvisible --name '^Morrowen$' | head -1)
  [[ -n $w ]] && xdotool windowmove --sync "$w" 0 100
  sleep 0.5
  # "Save a moment…" shows the hidden window too.
  [[ -n $w ]] && xdotool windowfocus --sync "$w" 2>/dev/null && xdotool key --clearmodifiers ctrl+w
  wait_until 10 '[[ $(visible_windows) -eq 0 ]]'
  open_tray_item 2
  check "the tray's Save a moment… shows the hidden window" 'wait_until 15 "[[ \$(visible_windows) -ge 1 ]]"'
  # "Save a moment in every folder": one moment in each folder that is neither paused nor missing.
  open_tray_item 3
  sleep 3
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
  counts=$(harness "7	list_folders	{}" | grep -o '"snapshotCount":[0-9]*' | cut -d: -f2 | tr '\n' ' ')
  check "every folder but the paused and the missing one got a moment (got $counts)" '[[ $counts == "2 2 1 1 " ]]'
  newest=$(harness "8	list_snapshots	{\"folderId\":2}" | grep -o '"label":[^,]*,"kind":"[a-z-]*"' | head -1)
  check "the tray's moment is manual and has no name (got $newest)" '[[ $newest == "\"label\":null,\"kind\":\"manual\"" ]]'
else
  fail "the tray icon docks"
  cat "$WORK/tray-app.log"
  stop_app
fi
kill "$TRAY_PID" 2>/dev/null

# --- another program holds the shortcut's keys: the start goes on without a shortcut -------------
fresh_user grab1
start_app "$WORK/grab1.log" --hidden
HOLDER=$APP_PID
wait_until 30 '[[ $(windows_of $HOLDER) -ge 1 && -S $XDG_RUNTIME_DIR/morrowen/instance.sock ]]'
sleep 1
fresh_user grab2
start_app "$WORK/grab2.log"
if wait_until 30 '[[ $(windows_of $APP_PID --onlyvisible) -ge 1 ]]'; then
  pass "a start whose shortcut is taken still shows its window"
  w=$(xdotool search --all --onlyvisible --pid "$APP_PID" --name '^Morrowen$' | head -1)
  xdotool windowfocus --sync "$w" 2>/dev/null
  xdotool key --clearmodifiers ctrl+w
  wait_until 10 '[[ $(windows_of $APP_PID --onlyvisible) -eq 0 ]]'
  xdotool key --clearmodifiers ctrl+shift+m
  # The keys reach the program that holds them, not this one.
  check "the keys reach the program that holds them" 'wait_until 10 "[[ \$(windows_of $HOLDER --onlyvisible) -ge 1 ]]"'
  sleep 1
  check "the shortcut does nothing in the start that could not take it" '[[ $(windows_of $APP_PID --onlyvisible) -eq 0 ]]'
  check "that start keeps running" 'kill -0 $APP_PID'
else
  fail "a start whose shortcut is taken still shows its window"
  cat "$WORK/grab2.log"
fi
stop_app
kill -9 "$HOLDER" 2>/dev/null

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
