#!/usr/bin/env bash
# scripts/install-desktop in a throw-away home: the entry is valid, starts
# the built app with the links and files it is given, carries the values it
# was asked to, and makes the app the handler of nimbrel:// links.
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
grep -qx "Exec=env \"NIMBREL_SERVICE_URL=http://127.0.0.1:5/api/v1\" \"$bin\" %U" "$entry" || fail "Exec"
grep -qx "MimeType=x-scheme-handler/nimbrel;" "$entry" || fail "MimeType"
[ "$(xdg-mime query default x-scheme-handler/nimbrel)" = nimbrel.desktop ] || fail "not the handler of nimbrel://"
[ -f "$XDG_DATA_HOME/icons/hicolor/scalable/apps/nimbrel.svg" ] || fail "no icon"
# Installed again without values: the plain entry replaces it.
"$root/scripts/install-desktop" "$build" >/dev/null
grep -qx "Exec=\"$bin\" %U" "$entry" || fail "plain Exec"
echo "install_desktop_test: ok"
