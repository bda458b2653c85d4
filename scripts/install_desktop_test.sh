#!/usr/bin/env bash
# scripts/install-desktop in a throw-away home: the entry is valid, starts
# the built app with the links and files it is given, carries the values it
# was asked to, and makes the app the handler of nimbrel:// links; the D-Bus
# services of the app and the search provider and the desktop search's files
# name the right programs, names and paths; scripts/uninstall-desktop takes
# every one of them away again and leaves the rest of the folder alone.
set -euo pipefail
root=$1
build=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
"$root/scripts/install-desktop" "$build" "NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1" >/dev/null
entry="$XDG_DATA_HOME/applications/nimbrel.desktop"
fail() { echo "install_desktop_test: $*" >&2; cat "$entry" >&2; exit 1; }
desktop-file-validate "$entry" || fail "invalid entry"
bin="$(cd "$build/bin" && pwd)/nimbrel"
provider="$(cd "$build/bin" && pwd)/nimbrel-search-provider"
grep -qx "Exec=env \"NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1\" \"$bin\" %U" "$entry" || fail "Exec"
grep -qx "MimeType=x-scheme-handler/nimbrel;" "$entry" || fail "MimeType"
[ "$(xdg-mime query default x-scheme-handler/nimbrel)" = nimbrel.desktop ] || fail "not the handler of nimbrel://"
[ -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/nimbrel.svg" ] || fail "no icon"

services="$XDG_DATA_HOME/dbus-1/services"
app_service="$services/com.nimbrel.nimbrel.service"
provider_service="$services/com.nimbrel.nimbrel.SearchProvider.service"
gnome="$XDG_DATA_HOME/gnome-shell/search-providers/nimbrel-search-provider.ini"
krunner="$XDG_DATA_HOME/krunner/dbusplugins/nimbrel-search-provider.desktop"
grep -qx "Name=com.nimbrel.nimbrel" "$app_service" || fail "app service name"
grep -qx "Exec='env' 'NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1' '$bin' '--autostart'" "$app_service" ||
  fail "app service Exec: $(cat "$app_service")"
grep -qx "Name=com.nimbrel.nimbrel.SearchProvider" "$provider_service" || fail "provider service name"
grep -qx "Exec='env' 'NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1' '$provider'" "$provider_service" ||
  fail "provider service Exec: $(cat "$provider_service")"
for f in "$gnome" "$krunner"; do
  grep -q "com.nimbrel.nimbrel.SearchProvider$" "$f" || fail "$f: bus name"
  grep -q "/com/nimbrel/nimbrel/SearchProvider$" "$f" || fail "$f: object path"
done
grep -qx "DesktopId=nimbrel.desktop" "$gnome" || fail "DesktopId"
grep -qx "Version=2" "$gnome" || fail "provider version"
grep -qx "X-Plasma-API=DBus" "$krunner" || fail "runner API"

# A value holding a single quote reaches the program as it was given.
"$root/scripts/install-desktop" "$build" "NIMBREL_SERVICE_URL=http://it's/api" >/dev/null
grep -qx "Exec='env' 'NIMBREL_SERVICE_URL=http://it'\\\\''s/api' '$provider'" "$provider_service" ||
  fail "quoted Exec: $(cat "$provider_service")"

# Installed again without values: the plain entry replaces it.
"$root/scripts/install-desktop" "$build" >/dev/null
grep -qx "Exec=\"$bin\" %U" "$entry" || fail "plain Exec"
grep -qx "Exec='$provider'" "$provider_service" || fail "plain provider Exec"

# Uninstalled: every file above is gone, what else the folders hold stays.
touch "$XDG_DATA_HOME/applications/other.desktop" "$services/org.example.Other.service"
"$root/scripts/uninstall-desktop" >/dev/null
for f in "$entry" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/nimbrel.svg" "$app_service" "$provider_service" \
         "$gnome" "$krunner"; do
  [ ! -e "$f" ] || fail "left behind: $f"
done
[ -f "$XDG_DATA_HOME/applications/other.desktop" ] && [ -f "$services/org.example.Other.service" ] ||
  fail "removed what it did not install"
echo "install_desktop_test: ok"
