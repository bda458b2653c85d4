#!/usr/bin/env bash
# make install and make uninstall in throw-away homes, checked with the
# launchers a Debian desktop uses.
#
# With programs that record how they were started (a build folder of its
# own): the entry is valid, quotes nothing that needs no quoting, and a
# nimbrel:// link reaches the program through xdg-open in its generic mode
# (no desktop detected), gio open and gio launch, with the service's address
# it was installed with; a build folder with a blank in its path is quoted
# and still started by gio; an address or a folder no launcher could read
# whole is refused and the installed entry kept. The D-Bus services and the
# desktop search's files name the right programs, names and paths.
#
# With the real build: `make install SERVICE_URL=<stand-in>`, then the
# entry's own command line run with no environment but a home, a runtime
# folder, the offscreen platform and the session file: the app starts, a
# later `--add` through the same command reaches it, and the task arrives at
# the stand-in.
#
# Then make uninstall: every file install wrote, the autostart entry, the
# link association (only that) and a stopped instance's socket and lock are
# gone; what else the folders hold stays, and a running instance's lock too.
#
#   scripts/install_desktop_test.sh <source> <build>
set -euo pipefail
root=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install_desktop_test: $*" >&2; exit 1; }
. "$root/scripts/standin.sh"

# A desktop without a desktop environment: xdg-open and xdg-mime in their
# generic mode (nothing names a desktop, no session manager on a bus), with
# a display named so that xdg-open looks for a handler at all.
unset XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID \
      MATE_DESKTOP_SESSION_ID LXQT_SESSION_CONFIG DESKTOP BROWSER XDG_DATA_DIRS XDG_CONFIG_DIRS
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus
export DISPLAY=${DISPLAY:-:99}
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_CONFIG_HOME=$tmp/home/config
export XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# A build folder whose programs record the service's address they were given
# and their arguments, one a line, in <program>.record.
fake_build() {
  mkdir -p "$1/bin"
  for p in nimbrel nimbrel-search-provider; do
    printf '#!/bin/sh\nprintf "%%s\\n" "$NIMBREL_SERVICE_URL" "$@" >"$0.record"\n' >"$1/bin/$p"
    chmod 755 "$1/bin/$p"
  done
}
# Waits for a record (a launcher may start the program in the background).
record_of() {
  for _ in $(seq 200); do
    [ -s "$1.record" ] && { cat "$1.record"; return; }
    sleep 0.1
  done
  echo "(never started)"
}
expect_record() {  # program, what it must have recorded (lines), how it was started
  local got
  got=$(record_of "$1")
  [ "$got" = "$2" ] || fail "$3: the program recorded <$got>, not <$2>"
  rm -f "$1.record"
}

entry=$XDG_DATA_HOME/applications/nimbrel.desktop
services=$XDG_DATA_HOME/dbus-1/services
app_service=$services/com.nimbrel.nimbrel.service
provider_service=$services/com.nimbrel.nimbrel.SearchProvider.service
gnome=$XDG_DATA_HOME/gnome-shell/search-providers/nimbrel-search-provider.ini
krunner=$XDG_DATA_HOME/krunner/dbusplugins/nimbrel-search-provider.desktop
url=http://127.0.0.1:5/api/v1

# ---- the entry and its links, through the real launchers ----
plain=$tmp/build
fake_build "$plain"
bin=$plain/bin/nimbrel
provider=$plain/bin/nimbrel-search-provider
"$root/scripts/install-desktop" "$plain" "NIMBREL_SERVICE_URL=$url" >/dev/null
desktop-file-validate "$entry" || fail "invalid entry: $(cat "$entry")"
grep -qx "Exec=env NIMBREL_SERVICE_URL=$url $bin %U" "$entry" || fail "Exec: $(grep ^Exec "$entry")"
grep -qx "TryExec=$bin" "$entry" || fail "TryExec"
grep -qx "MimeType=x-scheme-handler/nimbrel;" "$entry" || fail "MimeType"
[ "$(xdg-mime query default x-scheme-handler/nimbrel)" = nimbrel.desktop ] || fail "not the handler of nimbrel://"
grep -qx "x-scheme-handler/nimbrel=nimbrel.desktop" "$XDG_CONFIG_HOME/mimeapps.list" || fail "no link association"
[ -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/nimbrel.svg" ] || fail "no icon"

xdg-open nimbrel://task/T-generic || fail "xdg-open (generic) failed: exit $?"
expect_record "$bin" "$url"$'\n'"nimbrel://task/T-generic" "xdg-open in its generic mode"
gio open nimbrel://task/T-gio-open || fail "gio open failed"
expect_record "$bin" "$url"$'\n'"nimbrel://task/T-gio-open" "gio open"
gio launch "$entry" nimbrel://task/T-gio-launch || fail "gio launch failed"
expect_record "$bin" "$url"$'\n'"nimbrel://task/T-gio-launch" "gio launch"

grep -qx "Name=com.nimbrel.nimbrel" "$app_service" || fail "app service name"
envbin=$(command -v env)
grep -qx "Exec=$envbin NIMBREL_SERVICE_URL=$url $bin --autostart" "$app_service" ||
  fail "app service Exec: $(cat "$app_service")"
grep -qx "Name=com.nimbrel.nimbrel.SearchProvider" "$provider_service" || fail "provider service name"
grep -qx "Exec=$envbin NIMBREL_SERVICE_URL=$url $provider" "$provider_service" ||
  fail "provider service Exec: $(cat "$provider_service")"
# The bus starts both from them, with the address. The recorders never take
# their names, so nobody waits for the bus's answer: the session ends once
# both have recorded (or after a while, then checked below).
dbus-run-session -- bash -c '
  for name in com.nimbrel.nimbrel com.nimbrel.nimbrel.SearchProvider; do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.StartServiceByName "string:$name" uint32:0 >/dev/null 2>&1 &
  done
  for _ in $(seq 200); do
    [ -s "$1.record" ] && [ -s "$2.record" ] && break
    sleep 0.1
  done' - "$bin" "$provider" || true
expect_record "$bin" "$url"$'\n'"--autostart" "the bus"
expect_record "$provider" "$url" "the bus"
for f in "$gnome" "$krunner"; do
  grep -q "com.nimbrel.nimbrel.SearchProvider$" "$f" || fail "$f: bus name"
  grep -q "/com/nimbrel/nimbrel/SearchProvider$" "$f" || fail "$f: object path"
done
grep -qx "DesktopId=nimbrel.desktop" "$gnome" || fail "DesktopId"
grep -qx "Version=2" "$gnome" || fail "provider version"
grep -qx "X-Plasma-API=DBus" "$krunner" || fail "runner API"

# What the bus and the entry cannot take as plain words is quoted for each
# (make run passes its own folders this way).
"$root/scripts/install-desktop" "$plain" "XDG_DATA_HOME=/it's here" >/dev/null
grep -qx "Exec=env \"XDG_DATA_HOME=/it's here\" $bin %U" "$entry" || fail "quoted Exec: $(grep ^Exec "$entry")"
grep -qx "Exec=$envbin 'XDG_DATA_HOME=/it'\\\\''s here' $provider" "$provider_service" ||
  fail "quoted bus Exec: $(cat "$provider_service")"
desktop-file-validate "$entry" || fail "invalid entry with a quoted value"

# A build folder with a blank: quoted, valid, and started by gio.
blank="$tmp/my build"
fake_build "$blank"
"$root/scripts/install-desktop" "$blank" >/dev/null
grep -qx "Exec=\"$blank/bin/nimbrel\" %U" "$entry" || fail "Exec with a blank: $(grep ^Exec "$entry")"
desktop-file-validate "$entry" || fail "invalid entry with a blank"
gio open nimbrel://task/T-blank || fail "gio open (a blank in the path) failed"
expect_record "$blank/bin/nimbrel" $'\n'"nimbrel://task/T-blank" "gio open, a blank in the path"

# Installed again without values: the plain entry replaces it.
"$root/scripts/install-desktop" "$plain" >/dev/null
grep -qx "Exec=$bin %U" "$entry" || fail "plain Exec: $(grep ^Exec "$entry")"
grep -qx "Exec=$provider" "$provider_service" || fail "plain provider Exec"

# Refused, with the installed entry left as it was: addresses that a launcher
# would not read whole, and a folder no launcher starts a program from.
cp "$entry" "$tmp/entry.before"
for bad in "http://x/api?v=1" "http://x/api;rm -rf ~" "http://x/a b" "http://x/a%20b" "http://x/\$HOME" \
           "127.0.0.1:8080/api/v1" "file:///etc/passwd" $'http://x/a\nExec=evil'; do
  if out=$("$root/scripts/install-desktop" "$plain" "NIMBREL_SERVICE_URL=$bad" 2>&1); then
    fail "took the address $bad"
  fi
  grep -q "install-desktop: " <<<"$out" || fail "no reason for $bad: $out"
done
if "$root/scripts/install-desktop" "$plain" "NOT A NAME=1" 2>/dev/null; then fail "took a pair without a name"; fi
pct=$tmp/100%
fake_build "$pct"
if "$root/scripts/install-desktop" "$pct" 2>/dev/null; then fail "installed from a folder holding %"; fi
cmp -s "$entry" "$tmp/entry.before" || fail "a refused install changed the entry"

# ---- make install SERVICE_URL=..., and the entry run with no environment ----
log=$tmp/standin.log
start_standin "$tmp/standin" "$log"
pids+=("$standin_pid")
service=$standin_url

# make's own recipe (deps and configure taken as done: this build is built).
make -s -C "$root" -o deps -o configure install BUILD="$build" SERVICE_URL="$service" >"$tmp/make.log" 2>&1 ||
  fail "make install failed: $(cat "$tmp/make.log")"
real=$build/bin/nimbrel
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "env NIMBREL_SERVICE_URL=$service $real %U" ] || fail "make install's Exec: $exec_line"
grep -qx "Exec=$envbin NIMBREL_SERVICE_URL=$service $real --autostart" "$app_service" || fail "make install's bus Exec"

# Signed in at the stand-in, the session kept in the data folder's file.
email=installed@example.org
curl -sf -F email=$email "$service/auth/requestemail" >/dev/null || fail "no code asked"
code=$(sed -n "s/^code for $email: //p" "$log" | tail -n 1)
token=$(curl -sf -F email=$email -F token="$code" "$service/auth/requesttoken") || fail "no token"
token=${token//\"/}
mkdir -p "$HOME/.local/share/nimbrel"
printf '{"email":"%s","token":"%s","refreshedAt":"%s"}' "$email" "$token" "$(date -u +%FT%TZ)" \
  >"$HOME/.local/share/nimbrel/session.json"
chmod 600 "$HOME/.local/share/nimbrel/session.json"

# The Exec line is plain words: split as every launcher splits it, %U given
# the arguments.
read -ra words <<<"$exec_line"
entry_argv() {
  argv=(env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=offscreen NIMBREL_SESSION_FILE=1)
  for w in "${words[@]}"; do
    if [ "$w" = %U ]; then argv+=("$@"); else argv+=("$w"); fi
  done
}
run_entry() {
  entry_argv "$@"
  "${argv[@]}"
}
entry_argv
"${argv[@]}" >"$tmp/app.log" 2>&1 &  # env, then env again, then the app: one process
app=$!
pids+=("$app")
# Once the app listens for later launches, one through the same command
# hands it the text.
for _ in $(seq 300); do
  compgen -G "$XDG_RUNTIME_DIR/nimbrel/instance-*.sock" >/dev/null && break
  kill -0 "$app" 2>/dev/null || fail "the app ended: $(cat "$tmp/app.log")"
  sleep 0.2
done
added=$(run_entry --add "Reached the service" 2>&1) || fail "--add failed: $added"
[ "$added" = "Added to the inbox: Reached the service" ] || fail "--add: $added"
synced=""
for _ in $(seq 600); do
  if curl -sf -H "Authorization: Bearer $token" "$service/tasks/get/all" | grep -q '"Reached the service"'; then
    synced=1
    break
  fi
  sleep 0.2
done
[ -n "$synced" ] || fail "the task never reached the stand-in: $(cat "$tmp/app.log")"
kill "$app"
wait "$app" 2>/dev/null || true

# ---- make uninstall ----
# What the app registered meanwhile: its autostart entry, the link
# association beside others in the desktop's list, the socket and lock of
# an instance that has ended, and of one that runs (its lock held).
mkdir -p "$XDG_CONFIG_HOME/autostart"
printf '[Desktop Entry]\nType=Application\nName=nimbrel\nExec=env NIMBREL_SERVICE_URL=%s %s --autostart\n' \
  "$service" "$real" >"$XDG_CONFIG_HOME/autostart/nimbrel.desktop"
touch "$XDG_CONFIG_HOME/autostart/other.desktop"
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<'LIST'
[Default Applications]
text/plain=editor.desktop
x-scheme-handler/nimbrel=nimbrel.desktop

[Added Associations]
x-scheme-handler/nimbrel=nimbrel.desktop;other-tasks.desktop;
text/plain=editor.desktop;
LIST
runtime=$XDG_RUNTIME_DIR/nimbrel
mkdir -p "$runtime"
touch "$runtime/instance-ended.lock" "$runtime/instance-ended.sock" "$runtime/instance-running.lock" \
      "$runtime/instance-running.sock"
exec {held}<"$runtime/instance-running.lock"
flock -n "$held" || fail "cannot hold the lock"
touch "$XDG_DATA_HOME/applications/other.desktop" "$services/org.example.Other.service"
make -s -C "$root" uninstall >"$tmp/uninstall.log" 2>&1 || fail "make uninstall failed: $(cat "$tmp/uninstall.log")"
grep -q "still running" "$tmp/uninstall.log" || fail "nothing said of the running instance: $(cat "$tmp/uninstall.log")"
for f in "$entry" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/nimbrel.svg" "$app_service" "$provider_service" \
         "$gnome" "$krunner" "$XDG_CONFIG_HOME/autostart/nimbrel.desktop" "$runtime/instance-ended.lock" \
         "$runtime/instance-ended.sock"; do
  [ ! -e "$f" ] || fail "left behind: $f"
done
expected='[Default Applications]
text/plain=editor.desktop

[Added Associations]
x-scheme-handler/nimbrel=other-tasks.desktop;
text/plain=editor.desktop;'
[ "$(cat "$XDG_CONFIG_HOME/mimeapps.list")" = "$expected" ] ||
  fail "the desktop's list of handlers: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
[ "$(xdg-mime query default x-scheme-handler/nimbrel)" != nimbrel.desktop ] || fail "still the handler"
for f in "$XDG_DATA_HOME/applications/other.desktop" "$services/org.example.Other.service" \
         "$XDG_CONFIG_HOME/autostart/other.desktop" "$runtime/instance-running.lock" "$runtime/instance-running.sock" \
         "$HOME/.local/share/nimbrel/session.json"; do
  [ -e "$f" ] || fail "removed what is not its own to remove: $f"
done
exec {held}<&-
make -s -C "$root" uninstall >/dev/null || fail "make uninstall again failed"
[ ! -e "$runtime" ] || fail "the instance folder stays once nothing runs: $(ls -A "$runtime")"
echo "install_desktop_test: ok"
