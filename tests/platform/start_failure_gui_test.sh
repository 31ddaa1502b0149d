#!/usr/bin/env bash
# Starts that cannot go on, with the real program under a bare X server of its own (CTest runs it
# through with_display.sh): the data folder held by another process, a failed setup, a running
# instance that does not answer, and no display at all. With a display each says why in a dialog
# titled Morrowen as well as on standard error, shows no main window, and ends as before once the
# dialog is dismissed; without one there is only the line.
# Every wait is bounded and waits for a condition, with room for a machine under load; every
# process is ended; a failure shows the windows on the display.
# Usage: start_failure_gui_test.sh <morrowen binary> <morrowen-harness binary> <folder for screenshots>
set -uo pipefail
ulimit -c 0
# shellcheck source=gui_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/gui_lib.sh"
APP=$1
HARNESS=$2
SHOTS=$3
WORK=$(mktemp -d)
PIDS=()
failures=0
passes=0
mkdir -p "$SHOTS"

trap cleanup EXIT
trap 'exit 143' TERM

start_app() {  # start_app <name> [args...]: output in $WORK/<name>.out and .err; sets APP_PID
  local name=$1
  shift
  "$APP" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  APP_PID=$!
  PIDS+=("$APP_PID")
}

# The visible windows of a process titled Morrowen, each as "<id> <type>" (the type without its
# _NET_WM_WINDOW_TYPE_ prefix).
windows_of() {
  local w
  for w in $(find_windows --all --onlyvisible --pid "$1" --name '^Morrowen$'); do
    echo "$w $(timeout 10 xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | sed -n 's/.*_NET_WM_WINDOW_TYPE_\([A-Z_]*\).*/\1/p')"
  done
}
# The one visible window of the process, when it is a dialog.
dialog_of() {
  local shown
  shown=$(windows_of "$1")
  [[ $(wc -l <<<"$shown") -eq 1 && $shown == *" DIALOG" ]] && echo "${shown%% *}"
}
running() { kill -0 "$1" 2>/dev/null; }

# ends_with <pid> <code> <what>: the process ends (bounded) with that exit code.
ends_with() {
  local code
  if wait_until 60 "! running $1"; then
    wait "$1"
    code=$?
    check "$3 ends with $2 (got $code)" "[[ $code -eq $2 ]]"
  else
    fail "$3 ends once the dialog is dismissed"
  fi
}

shoot() { timeout 60 import -window root "$SHOTS/$1.png" 2>/dev/null; }

# shows_dialog <what> <name> <shot>: the process $APP_PID shows one dialog and no other window
# (bounded); sets $dialog and takes the screenshot <shot>. When it does not, says which windows it
# shows and prints its standard error ($WORK/<name>.err).
shows_dialog() {
  if wait_until 60 '[[ -n $(dialog_of $APP_PID) ]]'; then
    pass "$1 shows a dialog, and no other window"
    dialog=$(dialog_of "$APP_PID")
    shoot "$3"
    return 0
  fi
  fail "$1 shows a dialog, and no other window (shown: $(windows_of "$APP_PID" | tr '\n' ' '))"
  cat "$WORK/$2.err"
  return 1
}

# --- the data folder is held by another process and there is nobody to hand over to ---------------
step "the data folder held by another process"
fresh_user busy
# The harness holds the data folder while its input stays open.
mkfifo "$WORK/harness.in"
sleep 600 >"$WORK/harness.in" 2>/dev/null &
PIDS+=("$!")
"$HARNESS" <"$WORK/harness.in" >/dev/null 2>"$WORK/harness.err" &
HOLDER=$!
PIDS+=("$HOLDER")
wait_until 60 '[[ $(cat "$HOME/.morrowen/lock" 2>/dev/null) == "$HOLDER" ]]'
expected="another Morrowen is using $HOME/.morrowen (pid $HOLDER)"
start_app busy
if shows_dialog "a start beside the data folder's holder" busy start-failure-busy; then
  check "it writes the one line to standard error" 'wait_until 30 "[[ \$(cat \"$WORK/busy.err\") == \"\$expected\" ]]"'
  check "it waits for the dialog" "running $APP_PID"
  # A launch meanwhile hands over to it, which shows nothing but the dialog.
  timeout 60 "$APP" >"$WORK/busy-second.out" 2>&1
  code=$?
  check "a launch meanwhile hands over (got $code)" '[[ $code -eq 0 ]]'
  sleep 1  # nothing to wait for: no window may appear
  check "and shows no main window (shown: $(windows_of "$APP_PID" | tr '\n' ' '))" '[[ $(dialog_of $APP_PID) == "$dialog" ]]'
  focus_window "$dialog" || echo "the dialog $dialog did not take the focus"
  xdo key Return
  ends_with "$APP_PID" 1 "Return on OK: the start"
  check "the holder keeps the data folder" 'running $HOLDER && [[ $(cat "$HOME/.morrowen/lock") == "$HOLDER" ]]'
fi
kill "$HOLDER" 2>/dev/null

# --- a failed setup: HOME is a file ---------------------------------------------------------------
step "a failed setup"
fresh_user file
rm -rf "$HOME"
echo "not a folder" >"$HOME"
start_app file
expected="Failed to setup app: error encountered during setup hook: Not a directory (os error 20)"
if shows_dialog "a failed setup" file start-failure-setup; then
  check "a failed setup writes the exact line" 'wait_until 30 "grep -qxF \"\$expected\" \"$WORK/file.err\""'
  focus_window "$dialog" || echo "the dialog $dialog did not take the focus"
  xdo key Escape
  ends_with "$APP_PID" 134 "Escape: a failed setup still aborts; it"
fi

# --- a data folder that is not the user's own: "store" is a link into a project -------------------
step "a data folder with a link in it"
fresh_user link
mkdir -p "$HOME/.morrowen" "$USER_DIR/project/tmp"
echo "the owner's work" >"$USER_DIR/project/tmp/work.txt"
ln -s "$USER_DIR/project" "$HOME/.morrowen/store"
start_app link
expected="Failed to setup app: error encountered during setup hook: “$HOME/.morrowen/store” is a link, not a folder of yours. Morrowen didn’t start; move it out of the way, then start Morrowen again."
if shows_dialog "a data folder with a link in it" link start-failure-link; then
  check "it writes the line that names the link" 'wait_until 30 "grep -qxF \"\$expected\" \"$WORK/link.err\""'
  focus_window "$dialog" || echo "the dialog $dialog did not take the focus"
  xdo key Return
  ends_with "$APP_PID" 134 "Return on OK: a refused data folder still aborts; it"
  check "nothing was emptied through the link" '[[ $(cat "$USER_DIR/project/tmp/work.txt") == "the owner'"'"'s work" ]]'
  check "nothing was made in the data folder" '[[ $(ls -A "$HOME/.morrowen") == store ]]'
fi

# --- a running instance holds the instance lock and does not answer ------------------------------
step "a running instance that does not answer"
fresh_user silent
mkdir -m 700 "$XDG_RUNTIME_DIR/morrowen"
# One process that takes the lock and then only sleeps (exec keeps its pid, so ending it frees the lock).
bash -c 'exec 9>"$1" && flock 9 && exec sleep 600' _ "$XDG_RUNTIME_DIR/morrowen/instance.lock" >/dev/null 2>&1 &
PIDS+=("$!")
wait_until 30 '! flock -n "$XDG_RUNTIME_DIR/morrowen/instance.lock" true'
start_app silent
expected="error while building Morrowen: single-instance: the running instance of Morrowen did not answer"
if wait_until 60 '[[ -n $(dialog_of $APP_PID) ]]'; then
  pass "a launch the running instance does not answer shows a dialog"
  dialog=$(dialog_of "$APP_PID")
  check "it writes the exact line" 'wait_until 30 "grep -qxF \"\$expected\" \"$WORK/silent.err\""'
  # Pressed with the mouse: the button fills the foot of the dialog.
  read -r width height < <(timeout 20 xwininfo -id "$dialog" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w, h}')
  xdo mousemove --window "$dialog" $((width / 2)) $((height - 12)) click 1
  ends_with "$APP_PID" 134 "a click on OK: the launch"
else
  fail "a launch the running instance does not answer shows a dialog (shown: $(windows_of "$APP_PID" | tr '\n' ' '))"
  cat "$WORK/silent.err"
fi

# --- no display: only the line ---------------------------------------------------------------------
step "no display"
fresh_user nodisplay
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$APP" >"$WORK/nodisplay.out" 2>"$WORK/nodisplay.err"
code=$?
check "without a display the start aborts at once (got $code)" '[[ $code -eq 134 ]]'
check "with only the line (got: $(cat "$WORK/nodisplay.err"))" \
  '[[ $(cat "$WORK/nodisplay.err") == "error while building Morrowen: cannot open a display (DISPLAY=)" ]]'

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
