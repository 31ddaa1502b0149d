# Helpers for the scripts that drive programs on an X server (sourced; with_display.sh uses
# seen_windows). On a loaded machine every step may take far longer than usual, so nothing here
# waits without an end, and every failure shows what was on the screen.
#
# The scripts count with pass/fail/check and mark where they are with step: with_display.sh's
# watchdog names the last step when a test has to be stopped.

pass() { echo "ok: $1"; passes=$((passes + 1)); }
fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
  seen_windows | sed 's/^/    /'
}
check() { if eval "$2"; then pass "$1"; else fail "$1"; return 1; fi; }

step() {
  echo "== $*"
  [[ -n ${MORROWEN_TEST_STEP_FILE:-} ]] && printf '%s\n' "$*" >"$MORROWEN_TEST_STEP_FILE"
  return 0
}

# wait_until <seconds> <condition>
wait_until() {
  local deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if eval "$2"; then return 0; fi
    sleep 0.1
  done
  eval "$2"  # a last look, for a machine so slow that one try took the whole time
}

# Every call of xdotool has an end: some of its own waits have none, and a busy server answers late.
xdo() { timeout 20 xdotool "$@"; }

# find_windows <xdotool search options...>: the ids found. xdotool gives up the whole search, with
# an X error and nothing found, when a window goes away while it walks the tree (the programs
# under test make and destroy windows at any time), so the search is made again then.
find_windows() {
  local out tries=0
  while :; do
    out=$(timeout 20 xdotool search "$@" 2>&1)
    (($? == 124)) && return 1  # the server does not answer: nothing to try again for
    # Only ids: a whole answer. Anything else is the error of a search cut short.
    grep -qv '^[0-9]*$' <<<"$out" || break
    ((++tries < 20)) || return 1
    sleep 0.1
  done
  [[ -n $out ]] && echo "$out"
  return 0
}

# focus_window <window>: gives it the keyboard focus and waits until it has it. No window manager
# runs, so the focus stays where it is put; it is put again until the server says so.
focus_window() {
  [[ -n $1 ]] || return 1
  wait_until 20 "[[ \$(xdo getwindowfocus -f 2>/dev/null) == $1 ]] || { xdo windowfocus $1 2>/dev/null; false; }"
}

window_position() { xdo getwindowgeometry "$1" 2>/dev/null | awk '/Position:/{print $2}'; }

# move_window <window> <x> <y>: moves it there and waits until it is there.
move_window() {
  [[ -n $1 ]] || return 1
  wait_until 20 "[[ \$(window_position $1) == $2,$3 ]] || { xdo windowmove $1 $2 $3 2>/dev/null; false; }"
}

# What the display shows: the focus, and each viewable window with its id, process, place and
# size, whether it is a popup (override redirect), its type and its name.
seen_windows() {
  local w info type
  echo "on display $DISPLAY, focus $(xdo getwindowfocus -f 2>/dev/null || echo '?'):"
  for w in $(find_windows --onlyvisible --name ''); do
    info=$(timeout 10 xwininfo -id "$w" 2>/dev/null) || continue
    type=$(timeout 10 xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | sed -n 's/.*_NET_WM_WINDOW_TYPE_\([A-Z_]*\).*/\1/p')
    awk -v id="$w" -v pid="$(xdo getwindowpid "$w" 2>/dev/null)" -v type="${type:--}" '
      /Absolute upper-left X:/ {x = $4} /Absolute upper-left Y:/ {y = $4}
      /Width:/ {wd = $2} /Height:/ {ht = $2}
      /Override Redirect State:/ {popup = ($4 == "yes") ? " popup" : ""}
      /^xwininfo: Window id:/ {sub(/^[^"]*/, ""); name = $0}
      END {printf "  %s pid %s at %s,%s %sx%s%s %s %s\n", id, (pid == "" ? "?" : pid), x, y, wd, ht, popup, type, name}
    ' <<<"$info"
  done
}

# end_processes <pid>...: kills them, and the processes they started: a program's web processes
# would otherwise run on for a while after it, writing into folders that are about to be removed.
# Returns once none of them runs any more (a zombie holds no files).
end_processes() {
  local p all=()
  for p in "$@"; do
    # Only a process this shell started and has not reaped: a number that was let go may be
    # somebody else's process by now.
    [[ -n $p && $(awk '{print $4}' "/proc/$p/stat" 2>/dev/null) == "$$" ]] || continue
    all+=("$p" $(pgrep -P "$p" 2>/dev/null))
  done
  ((${#all[@]})) || return 0
  kill -KILL "${all[@]}" 2>/dev/null
  for p in "$@"; do wait "$p" 2>/dev/null; done
  gone() { local q; for q in "${all[@]}"; do [[ $(awk '{print $3}' "/proc/$q/stat" 2>/dev/null) =~ ^(Z|)$ ]] || return 1; done; }
  wait_until 30 gone
}

# What a test script started ends with it, and its work folder goes: the script keeps the pids
# in PIDS and its files in WORK.
cleanup() {
  end_processes "${PIDS[@]}"
  rm -rf "$WORK"
}

# A fresh user: HOME and the XDG folders in a new folder $WORK/user<n>, which becomes USER_DIR.
fresh_user() {
  local u="$WORK/user$1"
  mkdir -p "$u"/{home,run,config,data,cache}
  chmod 700 "$u/run"
  export HOME="$u/home" XDG_RUNTIME_DIR="$u/run" XDG_CONFIG_HOME="$u/config" XDG_DATA_HOME="$u/data"
  export XDG_CACHE_HOME="$u/cache"
  unset DBUS_SESSION_BUS_ADDRESS DESKTOP_STARTUP_ID GIO_LAUNCHED_DESKTOP_FILE
  USER_DIR=$u
}
