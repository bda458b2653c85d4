#!/usr/bin/env bash
# make install and make uninstall in throw-away homes, from the built tree
# (make's own recipe: the build is only checked, not redone), with the
# launchers a Debian desktop uses.
#
# - Refused before anything is written: prefixes holding ' \ = % ( and the
#   like, with the character and the reader that cannot take it named; a
#   SERVICE_URL holding $( given on make's command line. A SERVICE_URL only
#   exported by the environment is not read.
# - make install PREFIX=~/.local SERVICE_URL=<stand-in>: the program, its
#   core library and helpers in the prefix (the program's RUNPATH names the
#   prefix, never the build), entries that name $PREFIX/bin/nimbrel with no
#   env and no address, the service in lib/nimbrel/service.conf.
# - A session as at a login (the bus at $XDG_RUNTIME_DIR/bus, an unlocked
#   keyring holding the session of an account at the stand-in) and an "Open
#   at login" entry of the previous form: the entry's command run under
#   env -i with HOME, XDG_RUNTIME_DIR and the offscreen platform starts the
#   installed app, from the prefix alone, signed in at the stand-in named at
#   install; the login entry is rewritten; a later --add through the same
#   command reaches it and the task reaches the stand-in; a nimbrel:// link
#   through xdg-open in its generic mode reaches it too.
# - Installed again while it runs: the settings kept, a file of the earlier
#   install that this one does not write removed, the app still reached.
# - A prefix holding a blank: both D-Bus services activatable on a real
#   dbus-daemon, and started by it.
# - make uninstall: what install recorded is gone with the folders it made
#   and the mimeapps.list it made; what else the folders hold stays; the
#   runtime folder is cleaned of an ended instance's socket and lock only
#   when it is the user's own, private, with no link, and a lock is never
#   opened through a link.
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
  chmod -R u+rwX "$tmp" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "install_desktop_test: $*" >&2; exit 1; }
step() { echo "== $* ($SECONDS s)"; }
. "$root/scripts/standin.sh"

# A desktop without a desktop environment: xdg-open and xdg-mime in their
# generic mode (nothing names a desktop), with a display named so that
# xdg-open looks for a handler at all.
unset XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID \
      MATE_DESKTOP_SESSION_ID LXQT_SESSION_CONFIG DESKTOP BROWSER XDG_DATA_DIRS XDG_CONFIG_DIRS \
      XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME SERVICE_URL CALDAV_HOST INBOX_EMAIL PREFIX \
      NIMBREL_SERVICE_URL NIMBREL_CALDAV_HOST NIMBREL_INBOX_EMAIL NIMBREL_SESSION_FILE NIMBREL_LAUNCHER
for v in $(compgen -e | grep '^NIMBREL_INSTALL_' || true); do unset "$v"; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus
export DISPLAY=${DISPLAY:-:99}
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
prefix=$HOME/.local
data=$prefix/share
entry=$data/applications/nimbrel.desktop
services=$data/dbus-1/services
manifest=$prefix/lib/nimbrel/installed-files

# make's own recipe over the built tree (deps and configure taken as done).
make_install() { make -s -C "$root" -o deps -o configure install BUILD="$build" "$@"; }
make_uninstall() { make -s -C "$root" uninstall "$@"; }

# ---- refused before anything is written ----
step "refusals"
refused() {  # what, the prefix, what the refusal must name
  local out
  if out=$(NIMBREL_INSTALL_PREFIX=$2 "$root/scripts/install-desktop" "$build" 2>&1); then
    fail "installed into a prefix holding $1"
  fi
  grep -qF -- "$3" <<<"$out" || fail "the refusal for $1 does not say \"$3\": $out"
  [ ! -e "$2" ] || fail "a refused install into a prefix holding $1 wrote into it"
}
refused "'" "$tmp/it's" "holds ', which systemd refuses"
refused '\' "$tmp/back\\slash" "with which dbus-daemon cannot start a program"
refused "=" "$tmp/a=b" "holds =, which env"
refused "%" "$tmp/100%" "which gio and systemd's autostart generator read as the %%"
refused "(" "$tmp/a(b)" "xdg-open in its generic mode"
refused "a control character" "$tmp/new"$'\n'"line" "a control character"
out=$(make_install PREFIX="$tmp/made" 'SERVICE_URL=http://127.0.0.1/$(id)' 2>&1) && fail "took \$( in SERVICE_URL: $out"
grep -qF 'SERVICE_URL must be an http:// or https:// address' <<<"$out" || fail "no reason for \$(: $out"
grep -qF 'http://127.0.0.1/\$\(id\)' <<<"$out" || fail "the value was not shown as given: $out"
for bad in CALDAV_HOST='dav.example.org/x' INBOX_EMAIL='no-at-sign' SERVICE_URL='http://x/api?v=1'; do
  out=$(env "NIMBREL_INSTALL_PREFIX=$tmp/made" "NIMBREL_INSTALL_$bad" "$root/scripts/install-desktop" "$build" 2>&1) &&
    fail "took $bad: $out"
  grep -qF "${bad%%=*} must be" <<<"$out" || fail "no reason for $bad: $out"
done
[ ! -e "$tmp/made" ] && [ ! -e "$HOME/.config" ] || fail "a refused install wrote something"

# An address exported for another project is no setting of this install;
# installed for a user whose mimeapps.list holds other lines, uninstalled:
# only the association goes.
step "exported SERVICE_URL"
other=$tmp/other-home
mkdir -p "$other/.config"
cat >"$other/.config/mimeapps.list" <<'LIST'
[Default Applications]
text/plain=editor.desktop

[Added Associations]
x-scheme-handler/nimbrel=nimbrel.desktop;other-tasks.desktop;
text/plain=editor.desktop;
LIST
out=$(HOME=$other SERVICE_URL=http://exported.example.org/api/v1 make_install 2>&1) ||
  fail "make install with SERVICE_URL exported failed: $out"
grep -rqF exported.example.org "$other/.local" && fail "an exported SERVICE_URL reached the install"
grep -q "^nimbrel: SERVICE_URL=.* (the build's own)$" <<<"$out" || fail "not said which service: $out"
grep -qx "Exec=$other/.local/bin/nimbrel %U" "$other/.local/share/applications/nimbrel.desktop" ||
  fail "Exec: $(grep ^Exec "$other/.local/share/applications/nimbrel.desktop")"
grep -q '^mimeapps' "$other/.local/lib/nimbrel/installed-files" && fail "a list that was there counts as made by the install"
grep -q '^x-scheme-handler/nimbrel=nimbrel.desktop' "$other/.config/mimeapps.list" || fail "not the handler"
HOME=$other "$root/scripts/uninstall-desktop" >/dev/null || fail "uninstall failed"
expected='[Default Applications]
text/plain=editor.desktop

[Added Associations]
x-scheme-handler/nimbrel=other-tasks.desktop;
text/plain=editor.desktop;'
[ "$(cat "$other/.config/mimeapps.list")" = "$expected" ] ||
  fail "the user's list of handlers: $(cat "$other/.config/mimeapps.list")"
[ ! -e "$other/.local" ] || fail "left behind: $(find "$other/.local")"

# ---- make install into ~/.local, with a service of one's own ----
step "make install"
log=$tmp/standin.log
start_standin "$tmp/standin" "$log"
pids+=("$standin_pid")
service=$standin_url
hostport=${service#http://}
hostport=${hostport%%/*}
out=$(make_install SERVICE_URL="$service" CALDAV_HOST="$hostport" INBOX_EMAIL=inbox@example.org 2>&1) ||
  fail "make install failed: $out"
grep -qx "nimbrel: installed into $prefix: $prefix/bin/nimbrel" <<<"$out" || fail "make install said: $out"
grep -qx "nimbrel: SERVICE_URL=$service (given)" <<<"$out" || fail "the service was not said: $out"
bin=$prefix/bin/nimbrel
provider=$prefix/libexec/nimbrel/nimbrel-search-provider
pictures=$prefix/libexec/nimbrel/nimbrel-pictures
for f in "$bin" "$provider" "$pictures" "$prefix/lib/nimbrel/libnimbrel-core.so" "$entry" "$manifest" \
         "$data/icons/hicolor/scalable/apps/nimbrel.svg" "$services/com.nimbrel.nimbrel.service" \
         "$services/com.nimbrel.nimbrel.SearchProvider.service" \
         "$data/gnome-shell/search-providers/nimbrel-search-provider.ini" \
         "$data/krunner/dbusplugins/nimbrel-search-provider.desktop"; do
  [ -f "$f" ] || fail "not installed: $f"
done
[ "$(cat "$prefix/lib/nimbrel/service.conf" | grep -v '^#')" = "SERVICE_URL=$service
CALDAV_HOST=$hostport
INBOX_EMAIL=inbox@example.org" ] || fail "service.conf: $(cat "$prefix/lib/nimbrel/service.conf")"
# The program finds its core in the prefix, never in the build.
runpath=$(readelf -d "$bin" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN/../lib/nimbrel' ] || fail "RUNPATH: $runpath"
# The picture worker, where the app looks for it, loads without the build.
[ -x "$pictures" ] || fail "the picture worker is not a program"
readelf -d "$pictures" | grep -qF "$build" && fail "the picture worker's RUNPATH names the build folder"
ldd "$pictures" | grep -q "not found" && fail "the picture worker misses a library: $(ldd "$pictures")"
[ -f "${pictures%/*}/nimbrel-pictures-pdf.so" ] || fail "the worker's PDF module is not beside it"
ldd "${pictures%/*}/nimbrel-pictures-pdf.so" | grep -q "not found" && fail "the PDF module misses a library"
desktop-file-validate "$entry" || fail "invalid entry: $(cat "$entry")"
grep -qx "Exec=$bin %U" "$entry" || fail "Exec: $(grep ^Exec "$entry")"
grep -qx "TryExec=$bin" "$entry" || fail "TryExec"
grep -qx "MimeType=x-scheme-handler/nimbrel;" "$entry" || fail "MimeType"
grep -qx "Exec=$bin --autostart" "$services/com.nimbrel.nimbrel.service" || fail "app service Exec"
grep -qx "Exec=$provider" "$services/com.nimbrel.nimbrel.SearchProvider.service" || fail "provider service Exec"
grep -rqF "$service" "$data" && fail "an entry names the service's address"
grep -rqF "$build" "$data" "$prefix/lib/nimbrel/service.conf" && fail "an entry names the build folder"
[ "$(xdg-mime query default x-scheme-handler/nimbrel)" = nimbrel.desktop ] || fail "not the handler of nimbrel://"
grep -qx "mimeapps $HOME/.config/mimeapps.list" "$manifest" || fail "the mimeapps.list it made is not recorded"

# ---- the installed app, as a login starts it ----
step "the installed app under env -i"
# The session bus where a login puts it, and the keyring on it, unlocked.
bare=(env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=offscreen)
"${bare[@]}" PATH="$PATH" dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork \
  >"$tmp/bus.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
printf '\n' | "${bare[@]}" PATH="$PATH" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/keyring.log" 2>&1 &
pids+=("$!")
for _ in $(seq 200); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.05
done
email=installed@example.org
curl -sf -F email=$email "$service/auth/requestemail" >/dev/null || fail "no code asked"
code=$(sed -n "s/^code for $email: //p" "$log" | tail -n 1)
token=$(curl -sf -F email=$email -F token="$code" "$service/auth/requesttoken") || fail "no token"
token=${token//\"/}
printf '{"email":"%s","token":"%s","refreshedAt":"%s"}' "$email" "$token" "$(date -u +%FT%TZ)" |
  secret-tool store --label="nimbrel" service com.nimbrel.nimbrel account "session:$data/nimbrel" ||
  fail "the session could not be put into the keyring"

# "Open at login" as an earlier version wrote it.
autostart=$HOME/.config/autostart/nimbrel.desktop
mkdir -p "$(dirname "$autostart")"
printf '[Desktop Entry]\nType=Application\nName=nimbrel\nExec=env NIMBREL_SERVICE_URL=%s %s --autostart\n' \
  "$service" "$root/build/bin/nimbrel" >"$autostart"

# The Exec line is plain words: split as every launcher splits it, %U given
# the arguments.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
read -ra words <<<"$exec_line"
entry_argv() {
  argv=("${bare[@]}")
  for w in "${words[@]}"; do
    if [ "$w" = %U ]; then argv+=("$@"); else argv+=("$w"); fi
  done
}
run_entry() {
  entry_argv "$@"
  timeout 60 "${argv[@]}"
}
start_app() {  # its log
  entry_argv
  "${argv[@]}" >"$1" 2>&1 &
  app=$!
  pids+=("$app")
  for _ in $(seq 300); do
    compgen -G "$XDG_RUNTIME_DIR/nimbrel/instance-*.sock" >/dev/null && return 0
    kill -0 "$app" 2>/dev/null || fail "the app ended: $(cat "$1")"
    sleep 0.2
  done
  fail "the app took no launch within a minute: $(cat "$1")"
}
start_app "$tmp/app.log"
grep -q "$prefix/lib/nimbrel/libnimbrel-core.so" "/proc/$app/maps" || fail "the core was not loaded from the prefix"
grep -qF "$build" "/proc/$app/maps" && fail "the app loaded from the build folder: $(grep -F "$build" "/proc/$app/maps")"
grep -qx "Exec=$bin --autostart" "$autostart" || fail "the login entry was not rewritten: $(cat "$autostart")"
grep -qF "(Open at login) now starts nimbrel as it runs now" "$tmp/app.log" || fail "nothing said of the login entry"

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
# A link through xdg-open in its generic mode: it starts the entry's
# command, which hands the link to the running app and ends (a command that
# could not reach it would not end, or end with a failure).
timeout 60 env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=offscreen DISPLAY="$DISPLAY" \
  PATH=/usr/bin:/bin xdg-open nimbrel://task/T-generic >"$tmp/xdg-open.log" 2>&1 ||
  fail "xdg-open (generic) failed: $(cat "$tmp/xdg-open.log")"
timeout 60 env -i HOME="$HOME" XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR" QT_QPA_PLATFORM=offscreen PATH=/usr/bin:/bin \
  gio open nimbrel://task/T-gio >"$tmp/gio.log" 2>&1 || fail "gio open failed: $(cat "$tmp/gio.log")"

# ---- installed again, while it runs ----
step "make install again"
touch "$prefix/libexec/nimbrel/old-helper"
echo "file $prefix/libexec/nimbrel/old-helper" >>"$manifest"
out=$("$root/scripts/install-desktop" "$build" 2>&1) || fail "installing again failed: $out"
grep -qx "nimbrel: SERVICE_URL=$service (kept from the previous install)" <<<"$out" || fail "not kept: $out"
grep -qx "SERVICE_URL=$service" "$prefix/lib/nimbrel/service.conf" || fail "the service was not kept"
[ ! -e "$prefix/libexec/nimbrel/old-helper" ] || fail "the earlier install's file stays"
added=$(run_entry --add "Still reached" 2>&1) || fail "--add after the upgrade failed: $added"
[ "$added" = "Added to the inbox: Still reached" ] || fail "--add after the upgrade: $added"
kill "$app"
wait "$app" 2>/dev/null || true
# Started again, the upgraded app finds the login entry as it would write it:
# it is left as it is, and nothing is said of it.
touch -d '2000-01-01' "$autostart"
start_app "$tmp/app2.log"
added=$(run_entry --add "After the upgrade" 2>&1) || fail "--add after the restart failed: $added"
[ "$added" = "Added to the inbox: After the upgrade" ] || fail "--add after the restart: $added"
[ "$(stat -c %Y "$autostart")" = "$(date -d 2000-01-01 +%s)" ] || fail "a matching login entry was written again"
grep -qF "Open at login" "$tmp/app2.log" && fail "said something of a matching login entry: $(cat "$tmp/app2.log")"
kill "$app"
wait "$app" 2>/dev/null || true

# ---- a prefix holding a blank: the bus starts both services ----
step "a blank in the prefix"
blank="$tmp/my prefix"
out=$(NIMBREL_INSTALL_PREFIX=$blank "$root/scripts/install-desktop" "$build" 2>&1) || fail "install with a blank: $out"
grep -q "note: the path holds a blank" <<<"$out" || fail "nothing said of the blank: $out"
grep -qx "Exec=\"$blank/bin/nimbrel\" %U" "$blank/share/applications/nimbrel.desktop" || fail "quoted Exec"
desktop-file-validate "$blank/share/applications/nimbrel.desktop" || fail "invalid entry with a blank"
bhome=$tmp/blank-home
mkdir -p "$bhome/runtime"
chmod 700 "$bhome/runtime"
timeout 120 env -i HOME="$bhome" XDG_RUNTIME_DIR="$bhome/runtime" XDG_DATA_DIRS="$blank/share" PATH="$PATH" \
  QT_QPA_PLATFORM=offscreen dbus-run-session -- bash -c '
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames)
  for name in com.nimbrel.nimbrel com.nimbrel.nimbrel.SearchProvider; do
    grep -q "string \"$name\"" <<<"$names" || { echo "not activatable: $name"; exit 1; }
    reply=$(dbus-send --session --print-reply --reply-timeout=90000 --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName "string:$name" uint32:0 2>&1)
    grep -q "uint32 1" <<<"$reply" || { echo "$name not started: $reply"; exit 1; }
  done
  # Both end with the session: each by the process ID the bus has for it.
  for name in com.nimbrel.nimbrel com.nimbrel.nimbrel.SearchProvider; do
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" | sed -n "s/.*uint32 //p")
    [ -n "$pid" ] && kill "$pid"
  done' >"$tmp/blank.log" 2>&1 ||
  fail "the bus did not start the services of a prefix holding a blank: $(cat "$tmp/blank.log")"
# gio reads the quoted program whole: the installed program played by one
# that records its arguments.
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$0.record"\n' >"$tmp/recorder"
chmod 755 "$tmp/recorder"
mv -f "$tmp/recorder" "$blank/bin/nimbrel"
timeout 60 env -i HOME="$bhome" XDG_DATA_DIRS="$blank/share" PATH="$PATH" \
  gio launch "$blank/share/applications/nimbrel.desktop" nimbrel://task/T-blank >"$tmp/gio-blank.log" 2>&1 ||
  fail "gio launch (a blank in the path) failed: $(cat "$tmp/gio-blank.log")"
for _ in $(seq 200); do [ -s "$blank/bin/nimbrel.record" ] && break; sleep 0.1; done
[ "$(cat "$blank/bin/nimbrel.record" 2>/dev/null)" = nimbrel://task/T-blank ] ||
  fail "gio launch did not start the program of a prefix holding a blank"

# ---- make uninstall ----
step "make uninstall"
# What the app registered meanwhile, and what is not its own.
runtime=$XDG_RUNTIME_DIR/nimbrel
touch "$runtime/instance-ended.lock" "$runtime/instance-ended.sock" "$runtime/instance-running.lock" \
      "$runtime/instance-running.sock"
exec {held}<"$runtime/instance-running.lock"
flock -n "$held" || fail "cannot hold the lock"
touch "$data/applications/other.desktop"
cp "$manifest" "$tmp/manifest.before"
out=$(make_uninstall 2>&1) || fail "make uninstall failed: $out"
grep -q "still running" <<<"$out" || fail "nothing said of the running instance: $out"
# Every file recorded is gone, and every folder recorded unless something
# else is in it.
while IFS= read -r line; do
  case $line in
    "file "*) [ ! -e "${line#* }" ] || fail "left behind: ${line#* }" ;;
    "folder "*) [ ! -e "${line#* }" ] || [ -n "$(ls -A "${line#* }")" ] || fail "left empty: ${line#* }" ;;
  esac
done <"$tmp/manifest.before"
for f in "$bin" "$provider" "$prefix/lib/nimbrel" "$prefix/libexec" "$prefix/bin" "$services" "$data/dbus-1" \
         "$data/gnome-shell" "$data/krunner" "$data/icons" "$autostart" "$HOME/.config/autostart" \
         "$HOME/.config/mimeapps.list" "$runtime/instance-ended.lock" "$runtime/instance-ended.sock"; do
  [ ! -e "$f" ] || fail "left behind: $f"
done
for f in "$data/applications/other.desktop" "$runtime/instance-running.lock" "$runtime/instance-running.sock" \
         "$data/nimbrel"; do
  [ -e "$f" ] || fail "removed what is not its own to remove: $f"
done
exec {held}<&-
make_uninstall >/dev/null || fail "make uninstall again failed"
[ ! -e "$runtime" ] || fail "the instance folder stays once nothing runs: $(ls -A "$runtime")"

# The runtime folder, checked as the app checks it: with XDG_RUNTIME_DIR
# unset, Qt's own under TMPDIR.
step "the runtime folder"
export TMPDIR=$tmp/tmpdir
mkdir -p "$TMPDIR"
fallback=$TMPDIR/runtime-$(id -un)
uninstall_with_fallback() { env -u XDG_RUNTIME_DIR make -s -C "$root" uninstall 2>&1; }
mkdir -p "$fallback/nimbrel"
chmod 700 "$fallback" "$fallback/nimbrel"
ln -s "$tmp/victim" "$fallback/nimbrel/instance-0123456789abcdef.lock"
out=$(uninstall_with_fallback) || fail "make uninstall failed: $out"
[ ! -e "$tmp/victim" ] || fail "a lock was opened through a link"
[ -L "$fallback/nimbrel/instance-0123456789abcdef.lock" ] || fail "the link went"
grep -qF "left $fallback/nimbrel/instance-0123456789abcdef.lock alone (a symbolic link)" <<<"$out" ||
  fail "nothing said of the link: $out"
rm "$fallback/nimbrel/instance-0123456789abcdef.lock"
touch "$fallback/nimbrel/instance-0123456789abcdef.lock" "$fallback/nimbrel/instance-0123456789abcdef.sock"
chmod 755 "$fallback/nimbrel"
out=$(uninstall_with_fallback) || fail "make uninstall failed: $out"
grep -qF "left the runtime folder alone: $fallback/nimbrel is of mode 0755, not 0700" <<<"$out" ||
  fail "nothing said of the open folder: $out"
[ -e "$fallback/nimbrel/instance-0123456789abcdef.lock" ] || fail "touched a folder others can read"
chmod 700 "$fallback/nimbrel"
# Another user's folder (only root can make one here).
if [ "$(id -u)" = 0 ]; then
  chown -R 12345 "$fallback"
  before=$(ls -laR --time-style=full-iso "$fallback")
  out=$(uninstall_with_fallback) || fail "make uninstall failed: $out"
  grep -qF "left the runtime folder alone: $fallback is owned by uid 12345" <<<"$out" ||
    fail "nothing said of the other user's folder: $out"
  [ "$(ls -laR --time-style=full-iso "$fallback")" = "$before" ] || fail "touched another user's folder"
  chown -R 0 "$fallback"
fi
out=$(uninstall_with_fallback) || fail "make uninstall failed: $out"
[ ! -e "$fallback/nimbrel" ] || fail "an ended instance's lock in the user's own folder stays: $out"
echo "install_desktop_test: ok"
