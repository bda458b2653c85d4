#!/usr/bin/env bash
# The main window's place over restarts of the app itself, under a real
# window manager (openbox) on Xvfb, asked as a pager asks it (wmctrl) and
# read from the X server (xprop, xwininfo): sized and moved, then maximised,
# the app quits; the next start shows it maximised again, and un-maximised
# it has the size it had; a place kept off every screen (a screen unplugged
# since) comes back inside the screen.
#
#   scripts/window_place_test.sh <build>
# Run on an X display with openbox on it (CTest's ui_window_place does both).
set -euo pipefail
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "window_place_test: $*" >&2; exit 1; }

export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
export XDG_RUNTIME_DIR=$tmp/runtime QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
# No bus (so no tray: the app is its window), and a service where nothing
# listens: it stays at the login view, offline.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus NIMBREL_SERVICE_URL=http://127.0.0.1:9/api/v1
unset NIMBREL_LAUNCHER NIMBREL_SESSION_FILE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
conf=$XDG_CONFIG_HOME/nimbrel/nimbrel.conf

for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "no window manager runs"

# Starts the app; sets app (its process) and win (its main window).
start() {
  "$build/bin/nimbrel" >"$tmp/app.log" 2>&1 &
  app=$!
  win=""
  for _ in $(seq 300); do
    # The window manager may not list its clients yet while it starts.
    win=$(wmctrl -l -p 2>/dev/null | awk -v pid="$app" '$3 == pid { print $1; exit }') || win=""
    [ -n "$win" ] && xwininfo -id "$win" | grep -q 'Map State: IsViewable' && return 0
    kill -0 "$app" 2>/dev/null || fail "the app ended: $(cat "$tmp/app.log")"
    sleep 0.2
  done
  fail "no main window: $(cat "$tmp/app.log")"
}
quit() {
  kill -TERM "$app"
  wait "$app" 2>/dev/null || true
  app=""
}
maximised() {
  local state
  state=$(xprop -id "$win" _NET_WM_STATE)
  grep -q _NET_WM_STATE_MAXIMIZED_VERT <<<"$state" && grep -q _NET_WM_STATE_MAXIMIZED_HORZ <<<"$state"
}
size() { xwininfo -id "$win" | awk '/^  Width:/ { w = $2 } /^  Height:/ { h = $2 } END { print w "x" h }'; }
until_true() {  # what, then the command
  local what=$1
  shift
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}

kept() { grep -q '^geometry=@Rect([0-9]* [0-9]* 900 600)$' "$conf"; }

# Each change is made in one run and kept over a quit: the app learns the
# window's size from the X server's notices, and a busy app that reads a
# resize and a maximise at once is told only the last size.
start
wmctrl -i -r "$win" -e 0,100,80,900,600
until_true "the window manager did not size the window" test "$(size)" = 900x600
quit
kept || fail "the size was not kept: $(cat "$conf")"

start
until_true "the window came as $(size), not 900x600" test "$(size)" = 900x600
wmctrl -i -r "$win" -b add,maximized_vert,maximized_horz
until_true "the window manager did not maximise the window" maximised
quit
grep -qx 'maximised=true' "$conf" || fail "not kept as maximised: $(cat "$conf")"
kept || fail "maximised, the normal size was not kept: $(cat "$conf")"

# Started maximised and quit so, it keeps the normal size it came with.
start
until_true "the window is not maximised after a restart: $(xprop -id "$win" _NET_WM_STATE)" maximised
quit
grep -qx 'maximised=true' "$conf" || fail "not kept as maximised: $(cat "$conf")"
kept || fail "started maximised, the normal size was lost: $(cat "$conf")"

start
until_true "the window is not maximised after a restart: $(xprop -id "$win" _NET_WM_STATE)" maximised
[ "$(size)" != 900x600 ] || fail "maximised, the window has its normal size"
wmctrl -i -r "$win" -b remove,maximized_vert,maximized_horz
until_true "un-maximised, the window is $(size), not 900x600" test "$(size)" = 900x600
quit
grep -qx 'maximised=false' "$conf" || fail "kept as maximised: $(cat "$conf")"

# A place off every screen (1280x800 here) comes back inside it.
sed -i 's/^geometry=.*/geometry=@Rect(5000 4000 900 600)/' "$conf"
start
read -r x y < <(xwininfo -id "$win" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x, y }')
[ "$x" -ge 0 ] && [ "$x" -le $((1280 - 900)) ] && [ "$y" -ge 0 ] && [ "$y" -le $((800 - 600)) ] ||
  fail "the window came at $x,$y, off the screen"
[ "$(size)" = 900x600 ] || fail "the window came as $(size)"
quit
echo "window_place_test: ok"
