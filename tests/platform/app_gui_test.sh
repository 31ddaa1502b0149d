#!/usr/bin/env bash
# The running application under a bare X server of its own (CTest runs it through with_display.sh):
# start-up, the data folder, the window and "--hidden", a second launch, Ctrl+W, the global shortcut
# (and a start while another program holds its keys), the tray's items, a crashed run's leftovers,
# runtime folders that cannot be used, and one process per data folder. Starts that fail are in
# start_failure_gui_test.sh.
# Every wait is bounded and waits for a condition, with room for a machine under load; every
# process is ended; a failure shows the windows on the display.
# Usage: app_gui_test.sh <morrowen binary> <tray_host binary> <morrowen-harness binary>
set -uo pipefail
ulimit -c 0
# shellcheck source=gui_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/gui_lib.sh"
APP=$1
TRAY_HOST=$2
HARNESS=$3
WORK=$(mktemp -d)
PIDS=()
failures=0
passes=0

trap cleanup EXIT
trap 'exit 143' TERM

# A runtime folder that exists but cannot be written into (root writes anywhere, so /proc stands in).
unwritable_runtime_dir() {
  if [[ $(id -u) -eq 0 ]]; then
    echo /proc
  else
    mkdir -p "$USER_DIR/readonly-run"
    chmod 500 "$USER_DIR/readonly-run"
    echo "$USER_DIR/readonly-run"
  fi
}

start_app() {  # start_app <log> [args...]; sets APP_PID
  local log=$1
  shift
  "$APP" "$@" >"$log" 2>&1 &
  APP_PID=$!
  PIDS+=("$APP_PID")
}

# Shown main windows, of one process or of all: menus and other popups are left out, and so is the
# dialog of a start that could not go on (titled Morrowen too).
main_window() {  # main_window <window>
  timeout 10 xwininfo -id "$1" 2>/dev/null | grep -q 'Override Redirect State: no' &&
    timeout 10 xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q '_NET_WM_WINDOW_TYPE_NORMAL'
}
shown_windows() {  # shown_windows [pid]
  local n=0 w
  for w in $(find_windows --all --onlyvisible ${1:+--pid "$1"} --name '^Morrowen$'); do
    main_window "$w" && n=$((n + 1))
  done
  echo "$n"
}
shown_window() {  # shown_window [pid]: the id of one shown main window
  local w
  for w in $(find_windows --all --onlyvisible ${1:+--pid "$1"} --name '^Morrowen$'); do
    main_window "$w" && { echo "$w"; return; }
  done
}
any_window() { find_windows --name '^Morrowen$' | head -1; }
# The instance is listening and its window exists (it is created before setup runs).
ready() { [[ -S "$XDG_RUNTIME_DIR/morrowen/instance.sock" && -n "$(any_window)" ]]; }
# Setup has got as far as the database.
set_up() { [[ -s $HOME/.morrowen/lock && -f $HOME/.morrowen/index.db ]]; }

# The running copies of the application on the current user's data (other tests may run the same
# program at the same time, on data of their own).
instances() {
  local n=0 p
  for p in $(pgrep -f -- "^$APP" 2>/dev/null); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "HOME=$HOME" && n=$((n + 1))
  done
  echo "$n"
}

# harness <request line>: one page command on the current user's data, through the command harness
# (only while the application is not running); prints the answer line.
harness() { printf '%s\n' "$1" | timeout 60 "$HARNESS" 2>/dev/null; }

# The number of moments in the current user's index, read beside the running application.
moment_count() {
  python3 -c 'import sqlite3, sys
c = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True, timeout=10)
print(c.execute("SELECT COUNT(*) FROM snapshots").fetchone()[0])' "$HOME/.morrowen/index.db" 2>/dev/null
}

# The tray menu is up: a popup of the application wider than GTK's small grab window.
menu_shown() {
  local w width
  for w in $(find_windows --all --onlyvisible --pid "$APP_PID" --name '^Morrowen$'); do
    timeout 10 xwininfo -id "$w" 2>/dev/null | grep -q 'Override Redirect State: yes' || continue
    width=$(timeout 10 xwininfo -id "$w" 2>/dev/null | awk '/Width:/{print $2}')
    ((width > 100)) && return 0
  done
  return 1
}

# open_tray_menu: clicks the tray icon once the last menu is gone, and waits for the menu. A click
# that comes while the icon is still being docked is lost, so the icon is clicked again when no menu
# came, each time waiting longer (a second click on a menu that was merely late would close it).
open_tray_menu() {
  local wait
  wait_until 30 '! menu_shown' || return 1
  for wait in 5 10 20 40; do
    xdo mousemove --window "$icon" 8 8 click 1
    wait_until "$wait" menu_shown && return 0
  done
  return 1
}

# choose_tray_item <downs>: opens the tray menu and chooses the item reached by that many Down keys
# (separators are skipped: 1 open, 2 name, 3 all). The menu holds the keyboard while it is up, so
# the keys reach it in order.
choose_tray_item() {
  open_tray_menu || return 1
  for ((k = 0; k < $1; k++)); do xdo key Down; done
  xdo key Return
}

hide_with_ctrl_w() {  # hide_with_ctrl_w <window>
  focus_window "$1" || { echo "could not focus $1"; return 1; }
  xdo key --clearmodifiers ctrl+w
}

stop_app() {
  end_processes "$APP_PID"
}

# --- a fresh start shows the window and makes the data folder -----------------------------------
step "a fresh start"
fresh_user 1
start_app "$WORK/start.log"
if wait_until 60 '[[ $(shown_windows) -ge 1 ]]'; then
  pass "a fresh start shows the window"
  w=$(shown_window)
  size() { timeout 10 xwininfo -id "$w" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}'; }
  check "the window opens at 1180 x 760 (got $(size))" '[[ $(size) == 1180x760 ]]'
  check "the data folder holds index.db, store/tmp and thumbs" \
    '[[ -f $HOME/.morrowen/index.db && -d $HOME/.morrowen/store/tmp && -d $HOME/.morrowen/thumbs ]]'
  check "the data folder's lock names the running application" \
    '[[ $(cat "$HOME/.morrowen/lock") == "$APP_PID" ]]'
  check "the page keeps nothing under XDG_DATA_HOME" '[[ -z $(ls -A "$XDG_DATA_HOME") ]]'

  step "the window's minimum size"
  # The window cannot be made smaller than 900 x 580.
  xdo windowsize "$w" 400 300
  wait_until 30 '[[ $(size) == 900x580 ]]'
  check "the window keeps its minimum size (got $(size))" '[[ $(size) == 900x580 ]]'
  xdo windowsize "$w" 1180 760
  wait_until 30 '[[ $(size) == 1180x760 ]]'

  step "dragging the window"
  # The page's own title bar drags the window; the page below it does not.
  position() { window_position "$w"; }
  # drag_from <x> <y>: press there, move by 100,80, release.
  drag_from() {
    xdo mousemove --window "$w" "$1" "$2" mousedown 1
    for _ in 1 2 3 4 5 6 7 8 9 10; do xdo mousemove_relative 10 8; done
    xdo mouseup 1
  }
  # drag_title_bar: the same on the title bar, pressed again until the window follows. The page
  # answers a press on its title bar through the bridge, so the drag may start well after the press
  # on a busy machine, and not at all while the page is still loading; the pointer moves on, back and
  # forth, until the window has followed (a window moved by a drag follows the pointer's whole way).
  # Each press is held until its answer has surely come: an answer that came only after the button
  # was up would still start a drag, and move the window on the next move of the pointer (in the drag
  # on the page below, say).
  drag_title_bar() {
    local deadline=$((SECONDS + 120)) held
    while ((SECONDS < deadline)); do
      move_window "$w" 0 0
      xdo mousemove --window "$w" 400 30 mousedown 1
      for _ in 1 2 3 4 5 6 7 8 9 10; do xdo mousemove_relative 10 8; done
      held=$((SECONDS + 20))
      while [[ $(position) != 100,80 ]] && ((SECONDS < held)); do
        xdo mousemove_relative -- -1 0 mousemove_relative 1 0
        sleep 0.1
      done
      xdo mouseup 1
      [[ $(position) == 100,80 ]] && return 0
    done
    return 1
  }
  drag_title_bar
  check "a drag on the title bar moves the window (to $(position))" '[[ $(position) == 100,80 ]]'
  move_window "$w" 0 0
  drag_from 1100 700
  sleep 1  # nothing to wait for: the window must stay where it is
  check "a drag on the page does not move the window (at $(position))" '[[ $(position) == 0,0 ]]'

  step "Ctrl+W and the global shortcut"
  # Ctrl+W hides the window; the application keeps running.
  hide_with_ctrl_w "$w"
  check "Ctrl+W hides the window" 'wait_until 60 "[[ \$(shown_windows) -eq 0 ]]"'
  check "the application still runs after Ctrl+W" 'kill -0 $APP_PID'

  # The global shortcut brings it back.
  xdo key --clearmodifiers ctrl+shift+m
  check "Ctrl+Shift+M shows the hidden window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
else
  fail "a fresh start shows the window"
  cat "$WORK/start.log"
fi

# --- a second launch hands over, ends with 0 and shows the running window -------------------------
step "a second launch"
w=$(shown_window)
[[ -n $w ]] && hide_with_ctrl_w "$w"
wait_until 60 '[[ $(shown_windows) -eq 0 ]]'
# One that does not end, waiting on the running one say, is stopped with 124.
timeout 60 "$APP" --hidden >"$WORK/second.log" 2>&1
code=$?
check "a second launch ends, with 0 (got $code)" '[[ $code -eq 0 ]]' || cat "$WORK/second.log"
check "a second launch, even with --hidden, shows the running window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
check "only one instance runs" '[[ $(instances) -eq 1 ]]'

# --- a crashed run leaves its socket behind: the next start is not blocked ----------------------
step "a start after a crash"
stop_app
check "the crashed run left its socket" '[[ -S $XDG_RUNTIME_DIR/morrowen/instance.sock ]]'
wait_until 60 '[[ -z $(any_window) ]]'
start_app "$WORK/restart.log"
check "the next start after a crash comes up" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"' ||
  cat "$WORK/restart.log"
check "the next start holds the data folder" '[[ $(cat "$HOME/.morrowen/lock") == "$APP_PID" ]]'
# Ctrl+Q quits with 0.
step "Ctrl+Q"
focus_window "$(shown_window)"
xdo key --clearmodifiers ctrl+q
if wait_until 60 '! kill -0 $APP_PID 2>/dev/null'; then
  wait "$APP_PID"
  code=$?
  check "Ctrl+Q ends the application with 0 (got $code)" '[[ $code -eq 0 ]]'
else
  fail "Ctrl+Q ends the application"
  stop_app
fi

# --- "--hidden" only as the whole argument ----------------------------------------------------
step "--hidden as an argument"
n=2
for args in "--hidden" "first --hidden" "--hidden last" "--name --hidden" "--Hidden" "-hidden" "--hidden=1"; do
  fresh_user $n
  n=$((n + 1))
  # shellcheck disable=SC2086
  start_app "$WORK/args$n.log" $args
  if ! wait_until 60 'ready && set_up'; then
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
    check "[$args] shows the window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
  else
    sleep 2  # nothing to wait for: the window must stay hidden once setup has run
    check "[$args] keeps the window hidden" '[[ $(shown_windows) -eq 0 ]]'
  fi
  stop_app
done

# --- the tray's items: open, a quick save, a moment in every folder, quit --------------------------
step "the tray's items"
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
"$TRAY_HOST" 600 >"$WORK/tray.log" &
TRAY_PID=$!
PIDS+=("$TRAY_PID")
start_app "$WORK/tray-app.log" --hidden
if wait_until 60 '[[ -s $WORK/tray.log ]]' && wait_until 60 ready; then
  pass "the tray icon docks"
  icon=$(tail -1 "$WORK/tray.log")
  # "Open Morrowen", the first item, shows the hidden window.
  choose_tray_item 1 || echo "no tray menu came"
  check "the tray's Open Morrowen shows the window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
  # Without a window manager the window opens over the tray's strip: move it off.
  w=$(shown_window)
  move_window "$w" 0 100
  # "Save a moment…" shows the hidden window too.
  hide_with_ctrl_w "$w"
  wait_until 60 '[[ $(shown_windows) -eq 0 ]]'
  choose_tray_item 2 || echo "no tray menu came"
  check "the tray's Save a moment… shows the hidden window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
  # "Save a moment in every folder": one moment in each folder that is neither paused nor missing.
  choose_tray_item 3 || echo "no tray menu came"
  wait_until 120 '[[ $(moment_count) == 6 ]]'
  check "the tray's every-folder job records its moments (got $(moment_count))" '[[ $(moment_count) == 6 ]]'
  # The menu opens with nothing selected; Up selects its last item, "Quit Morrowen".
  open_tray_menu || echo "no tray menu came"
  xdo key Up Return
  if wait_until 60 '! kill -0 $APP_PID 2>/dev/null'; then
    wait "$APP_PID"
    code=$?
    check "the tray's quit ends the application with 0 (got $code)" '[[ $code -eq 0 ]]'
    check "quitting closes the index: no log is left beside it" '[[ ! -e $HOME/.morrowen/index.db-wal ]]'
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
# The holder shows its window only after it has taken the keys (setup registers the shortcut first).
step "a start whose shortcut is taken"
fresh_user grab1
start_app "$WORK/grab1.log"
HOLDER=$APP_PID
wait_until 60 '[[ $(shown_windows $HOLDER) -ge 1 ]]'
hide_with_ctrl_w "$(shown_window "$HOLDER")"
wait_until 60 '[[ $(shown_windows $HOLDER) -eq 0 ]]'
fresh_user grab2
start_app "$WORK/grab2.log"
if wait_until 60 '[[ $(shown_windows $APP_PID) -ge 1 ]]'; then
  pass "a start whose shortcut is taken still shows its window"
  hide_with_ctrl_w "$(shown_window "$APP_PID")"
  wait_until 60 '[[ $(shown_windows $APP_PID) -eq 0 ]]'
  xdo key --clearmodifiers ctrl+shift+m
  # The keys reach the program that holds them, not this one.
  check "the keys reach the program that holds them" 'wait_until 60 "[[ \$(shown_windows $HOLDER) -ge 1 ]]"'
  check "the shortcut does nothing in the start that could not take it" '[[ $(shown_windows $APP_PID) -eq 0 ]]'
  check "that start keeps running" 'kill -0 $APP_PID'
else
  fail "a start whose shortcut is taken still shows its window"
  cat "$WORK/grab2.log"
fi
stop_app
end_processes "$HOLDER"

# --- a runtime folder that cannot be written into: the data folder's "run" serves instead --------
step "an unwritable runtime folder"
fresh_user rofs
export XDG_RUNTIME_DIR=$(unwritable_runtime_dir)
start_app "$WORK/rofs.log"
if wait_until 60 '[[ $(shown_windows $APP_PID) -ge 1 ]]'; then
  pass "a start with an unwritable runtime folder comes up"
  check "the tray image went to the data folder's run" \
    '[[ -s $HOME/.morrowen/run/icons/morrowen-tray-main-symbolic.png ]]'
  check "the instance listens in the data folder's run" '[[ -S $HOME/.morrowen/run/instance.sock ]]'
  hide_with_ctrl_w "$(shown_window)"
  wait_until 60 '[[ $(shown_windows) -eq 0 ]]'
  timeout 60 "$APP" >"$WORK/rofs-second.log" 2>&1
  code=$?
  check "there a second launch hands over and ends with 0 (got $code)" '[[ $code -eq 0 ]]' ||
    cat "$WORK/rofs-second.log"
  check "and shows the running window" 'wait_until 60 "[[ \$(shown_windows) -ge 1 ]]"'
  check "and only one instance runs" '[[ $(instances) -eq 1 ]]'
else
  fail "a start with an unwritable runtime folder comes up"
  cat "$WORK/rofs.log"
fi
stop_app

# --- a runtime folder too deep for a socket path: the hand-over still works ----------------------
step "a deep runtime folder"
fresh_user deep
deep="$USER_DIR/$(printf 'r%.0s' {1..60})/$(printf 'u%.0s' {1..60})"
mkdir -p "$deep"
chmod 700 "$deep"
export XDG_RUNTIME_DIR=$deep
start_app "$WORK/deep.log"
if wait_until 60 '[[ $(shown_windows $APP_PID) -ge 1 ]]'; then
  pass "a start with a deep runtime folder comes up"
  timeout 60 "$APP" >"$WORK/deep-second.log" 2>&1
  code=$?
  check "there a second launch hands over and ends with 0 (got $code)" '[[ $code -eq 0 ]]' ||
    cat "$WORK/deep-second.log"
  check "and only one instance runs" '[[ $(instances) -eq 1 ]]'
else
  fail "a start with a deep runtime folder comes up"
  cat "$WORK/deep.log"
fi
stop_app

# --- nowhere to meet at all: the data folder's lock keeps a second copy from running ------------
step "no runtime folder at all"
fresh_user nowhere
export XDG_RUNTIME_DIR=$(unwritable_runtime_dir)
# The data folder's "run" is the user's own folder (anything else there ends the start), but the
# instance lock cannot be made in it.
mkdir -p "$HOME/.morrowen/run/instance.lock"
start_app "$WORK/nowhere.log"
FIRST=$APP_PID
if wait_until 60 '[[ $(shown_windows $FIRST) -ge 1 ]] && set_up'; then
  pass "a start with no runtime folder at all comes up"
  expected="another Morrowen is using $HOME/.morrowen (pid $FIRST)"
  "$APP" >"$WORK/nowhere-second.out" 2>"$WORK/nowhere-second.err" &
  SECOND=$!
  PIDS+=("$SECOND")
  # It says so in a dialog too, and ends once that is dismissed. The dialog is looked for once:
  # the id found is the one pressed.
  dialog_of_second() {
    local w
    for w in $(find_windows --all --onlyvisible --pid "$SECOND" --name '^Morrowen$'); do
      xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG && echo "$w"
    done
  }
  dialog=
  if check "a second launch there shows a dialog" 'wait_until 60 "dialog=\$(dialog_of_second | head -1); [[ -n \$dialog ]]"'; then
    step "dismissing the dialog $dialog"
    focus_window "$dialog" || echo "the dialog $dialog did not take the focus"
    xdo key Return
  fi
  if wait_until 60 '! kill -0 $SECOND 2>/dev/null'; then
    wait "$SECOND"
    code=$?
    check "a second launch there ends with 1 (got $code)" '[[ $code -eq 1 ]]'
  else
    fail "a second launch there ends once its dialog ($dialog) is dismissed"
    end_processes "$SECOND"
  fi
  check "with one line naming the running one" '[[ $(cat "$WORK/nowhere-second.err") == "$expected" ]]'
  check "and only one instance runs" '[[ $(instances) -eq 1 ]]'
  check "the first keeps running" 'kill -0 $FIRST'
  printf '1\tget_onboarded\t{}\n' | timeout 60 "$HARNESS" >"$WORK/nowhere-harness.out" 2>"$WORK/nowhere-harness.err"
  code=$?
  check "the harness on that data folder ends with 1 (got $code)" '[[ $code -eq 1 ]]'
  check "with the same line" '[[ $(cat "$WORK/nowhere-harness.err") == "$expected" && ! -s $WORK/nowhere-harness.out ]]'
else
  fail "a start with no runtime folder at all comes up"
  cat "$WORK/nowhere.log"
fi
stop_app

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
