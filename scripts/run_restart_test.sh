#!/usr/bin/env bash
# make run's promise over a restart: scripts/run starts the app (here the
# probe that drives it headless) against its stand-in, the user signs in
# through the login view and adds a task, quits; the next scripts/run opens
# signed in with that task, and a sync with the stand-in works. Each inside a
# D-Bus session of its own with a real keyring daemon (scripts/with-secret-
# service), as it comes on a desktop (unlocked) and as `make run` finds it
# without one (locked, its unlock prompt impossible): the stand-in's session is
# kept in the data folder's private file, so both start signed in.
#
# Then the desktop's own path, a service of the user's choosing
# (NIMBREL_SERVICE_URL): the session is kept in the unlocked keyring, not in a
# file, and the next start is signed in from there too. And across new
# logins: each a new bus and a new keyring daemon that finds the keyring
# locked and asks for its password (the prompt answered by
# keyring-test-prompter): cancelled, the app opens at the login view saying
# that the keyring stayed locked; answered, it opens signed in without a new
# code; cancelled and then asked again by the login view's "Try Again", it
# signs in once that prompt is answered.
#
#   scripts/run_restart_test.sh <source> <build> <probe>
set -euo pipefail
root=$1
build=$(cd "$2" && pwd)
probe=$3
. "$root/scripts/standin.sh"

if [ "${NIMBREL_RUN_RESTART_INNER:-}" != 1 ]; then
  fail() { echo "run_restart_test: $*" >&2; exit 1; }
  for mode in unlocked locked; do
    echo "== keyring $mode"
    locked=0
    [ "$mode" = locked ] && locked=1
    NIMBREL_RUN_RESTART_INNER=1 NIMBREL_KEYRING_LOCKED=$locked NIMBREL_SECRET_SERVICE_TIMEOUT=240 \
      "$root/scripts/with-secret-service" "$build/secret-service/run_restart_$mode" \
      bash "$0" "$root" "$build" "$probe" "$mode"
  done

  echo "== a real service across new logins"
  prompter=$build/tests/keyring-test-prompter
  standin_data=$build/secret-service/run_restart_relogin_standin
  standin_log=$standin_data.log
  rm -rf "$standin_data"
  trap 'kill $standin_pid 2>/dev/null; wait $standin_pid 2>/dev/null' EXIT
  start_standin "$standin_data" "$standin_log"
  url=$standin_url
  state=$build/secret-service/run_restart_relogin
  login() {  # the step, then what a prompter answers ("" for no prompter)
    NIMBREL_RUN_RESTART_INNER=1 NIMBREL_SECRET_SERVICE_TIMEOUT=120 NIMBREL_SERVICE_URL=$url \
      NIMBREL_RUN_RESTART_STANDIN_LOG=$standin_log NIMBREL_KEYRING_KEEP=$3 \
      NIMBREL_KEYRING_PROMPTER=${2:+$prompter $2} \
      "$root/scripts/with-secret-service" "$state" bash "$0" "$root" "$build" "$probe" "$1"
  }
  login relogin-signin "" 0
  login relogin-cancel cancel 1
  grep -qx "answered: cancel" "$state/runtime/prompter.log" ||
    { echo "run_restart_test: no prompt was cancelled: $(cat "$state/runtime/prompter.log")" >&2; exit 1; }
  login relogin-unlock unlock 1
  grep -qx "answered: unlock" "$state/runtime/prompter.log" ||
    { echo "run_restart_test: no prompt was answered: $(cat "$state/runtime/prompter.log")" >&2; exit 1; }
  # The prompt cancelled at the start, then "Try Again" under the login
  # view's notice asks once more, and that prompt is answered.
  login relogin-retry "cancel unlock" 1
  [ "$(grep '^answered: ' "$state/runtime/prompter.log")" = $'answered: cancel\nanswered: unlock' ] ||
    { echo "run_restart_test: Try Again raised no second prompt: $(cat "$state/runtime/prompter.log")" >&2; exit 1; }
  echo "run_restart_test: passed"
  exit 0
fi

# Inside the session; HOME is throw-away.
mode=$4
fail() { echo "run_restart_test ($mode): $*" >&2; exit 1; }
export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software NIMBREL_RUN_APP=$probe
email=restart@example.org
export NIMBREL_RUN_PROBE_EMAIL=$email
# A build folder of the run's own, with the real programs: the developer's
# build/run stays untouched.
fake=$HOME/build
mkdir -p "$fake"
[ -e "$fake/bin" ] || ln -s "$build/bin" "$fake/bin"
run=$fake/run

launch() {  # mode of the probe, then what its output must hold
  local out
  out=$(NIMBREL_RUN_PROBE=$1 "$root/scripts/run" "$fake" 2>&1) || fail "scripts/run ($1) failed: $out"
  grep -qF "probe: $2" <<<"$out" || fail "after $1, no \"$2\" in: $out"
}

# A real service across new logins (HOME and the keyring kept from one to
# the next; the stand-in runs outside them).
case $mode in
  relogin-*)
    unset NIMBREL_SESSION_FILE
    export NIMBREL_RUN_PROBE_LOG=$NIMBREL_RUN_RESTART_STANDIN_LOG
    case $mode in
      relogin-signin) launch signin "signed in" ;;
      relogin-cancel) launch check "signed out: Your keyring stayed locked, so nimbrel couldn't open your saved session." ;;
      relogin-unlock) launch check "signed in as $email, synced, tasks: Kept across restarts" ;;
      relogin-retry) launch retry "signed in as $email, synced, tasks: Kept across restarts" ;;
    esac
    exit 0
    ;;
esac
unset NIMBREL_SERVICE_URL NIMBREL_SESSION_FILE

export NIMBREL_RUN_PROBE_LOG=$run/testservice.log
launch signin "signed in"
session=$run/data/nimbrel/session.json
[ -f "$session" ] || fail "the session was not kept in $session"
[ "$(stat -c %a "$session")" = 600 ] || fail "the session file is not private"
launch check "signed in as $email, synced, tasks: Kept across restarts"
launch check "signed in as $email, synced, tasks: Kept across restarts"
# The account's details name the stand-in, in the app's environment as in the
# command that reaches it.
port=$(cat "$run/testservice.port")
grep -q "NIMBREL_CALDAV_HOST=127.0.0.1:$port NIMBREL_INBOX_EMAIL=inbox@127.0.0.1" "$run/nimbrel" ||
  fail "the account's details do not name the stand-in: $(cat "$run/nimbrel")"
# The keyring's items of the app, by their attributes (the secrets stay in
# the variable).
items() { secret-tool search --all service com.nimbrel.nimbrel 2>&1 || true; }
[ -z "$(items)" ] || fail "the stand-in's session went to the keyring"
[ "$mode" = locked ] && exit 0

# The desktop path: a service the launcher did not start, the session in the
# (unlocked) keyring.
rm -rf "$run"
standin=$HOME/standin.log
trap 'kill $standin_pid 2>/dev/null; wait $standin_pid 2>/dev/null' EXIT
start_standin "$HOME/standin" "$standin"
url=$standin_url
export NIMBREL_SERVICE_URL=$url NIMBREL_RUN_PROBE_LOG=$standin
launch signin "signed in"
[ ! -e "$run/data/nimbrel/session.json" ] || fail "a real service's session was written to a file"
grep -q "^attribute.account = session:.*/run/data/nimbrel$" <<<"$(items)" ||
  fail "the session is not in the keyring: $(items | grep -v "^secret")"
launch check "signed in as $email, synced, tasks: Kept across restarts"
