#!/usr/bin/env bash
# Launches of the real app around a headless `nimbrel --add` that holds the
# instance while it waits for the keyring, each step inside a D-Bus session
# of its own with a real keyring daemon (scripts/with-secret-service) and the
# session kept in the keyring, as on a desktop:
#
#   kept       the session stored in the (unlocked) keyring; --add adds with
#              no app running
#   cancelled  a new login, the keyring locked: --add raises its prompt, the
#              prompt is cancelled, and the refusal says the keyring stayed
#              locked and nothing was added
#   waiting    a new login, the prompt answered after a while: a plain launch
#              started meanwhile waits for the --add, then is the app and
#              shows its window (on Xvfb), and a later --add reaches it
#   unanswered a new login, the prompt left unanswered: once the --add has
#              waited its two minutes for the core, the refusal says the
#              keyring stayed locked and nothing was added
#
#   scripts/launch_test.sh <source> <build>
set -euo pipefail
root=$1
build=$(cd "$2" && pwd)
app=$build/bin/nimbrel
prompter=$build/tests/keyring-test-prompter
state=$build/secret-service/launch_test

if [ "${NIMBREL_LAUNCH_TEST_INNER:-}" != 1 ]; then
  step() {  # the step, whether the keyring of the last one is kept, the prompter's answers
    echo "== $1"
    NIMBREL_LAUNCH_TEST_INNER=1 NIMBREL_KEYRING_KEEP=$2 NIMBREL_KEYRING_PROMPTER=${3:+$prompter $3} \
      NIMBREL_SECRET_SERVICE_TIMEOUT=240 \
      "$root/scripts/with-secret-service" "$state" "$root/scripts/with-xvfb" -screen 0 1280x800x24 -- \
      bash "$0" "$root" "$build" "$1"
  }
  step kept 0 ""
  step cancelled 1 "cancel"
  grep -qx "answered: cancel" "$state/runtime/prompter.log" ||
    { echo "launch_test: no prompt was cancelled: $(cat "$state/runtime/prompter.log")" >&2; exit 1; }
  step waiting 1 "--delay 3000 unlock"
  grep -qx "answered: unlock" "$state/runtime/prompter.log" ||
    { echo "launch_test: no prompt was answered: $(cat "$state/runtime/prompter.log")" >&2; exit 1; }
  # The answer comes long after the app has stopped waiting for it.
  step unanswered 1 "--delay 600000 unlock"
  echo "launch_test: passed"
  exit 0
fi

# Inside the session; HOME and the XDG folders are the step's (kept from one
# step to the next). The service is nowhere: an added task waits to sync.
step=$3
fail() { echo "launch_test ($step): $*" >&2; exit 1; }
export NIMBREL_SERVICE_URL=http://127.0.0.1:9/api/v1 QT_QUICK_BACKEND=software
unset NIMBREL_SESSION_FILE
data=$XDG_DATA_HOME/nimbrel
out=$HOME/$step
mkdir -p "$out"

stored() {  # how many tasks of that name the app's database holds
  sqlite3 "$data/nimbrel.sqlite" \
    "SELECT count(*) FROM tasks WHERE json_extract(CAST(json AS TEXT), '\$.name') = '$1'"
}

expect() {  # name, what it exited with, its standard output, its standard error, then what was wanted
  [ "$2" = "$5" ] || fail "$1 exited $2, not $5 (stderr: $4)"
  [ "$3" = "$6" ] || fail "$1 printed \"$3\", not \"$6\""
  [ "$4" = "$7" ] || fail "$1 said \"$4\" on standard error, not \"$7\""
}

add() {  # the task's name, then the exit status, the output and the error wanted
  local o e code=0
  o=$(QT_QPA_PLATFORM=offscreen "$app" --add "$1" 2>"$out/err") || code=$?
  e=$(cat "$out/err")
  expect "--add $1" "$code" "$o" "$e" "$2" "$3" "$4"
}

# A top-level window of the app that is on screen.
app_window_shown() {
  local id
  for id in $(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) .*("nimbrel" "nimbrel").*/\1/p'); do
    xwininfo -id "$id" | grep -q "Map State: IsViewable" && return 0
  done
  return 1
}

case $step in
  kept)
    session='{"email":"someone@example.org","token":"a-token","refreshedAt":"2026-01-01T00:00:00Z"}'
    printf '%s' "$session" |
      secret-tool store --label="nimbrel session" service com.nimbrel.nimbrel account "session:$data"
    add "Kept" 0 "Added to the inbox: Kept" ""
    ;;
  cancelled)
    add "Refused" 1 "" \
      "Your keyring stayed locked, so nimbrel couldn't open your saved session. Nothing was added."
    [ "$(stored Refused)" = 0 ] || fail "a task was added"
    ;;
  waiting)
    QT_QPA_PLATFORM=offscreen "$app" --add "Late" >"$out/add.out" 2>"$out/add.err" &
    adding=$!
    lock=""
    for _ in $(seq 200); do  # until the --add holds the instance
      lock=$(ls "$XDG_RUNTIME_DIR"/nimbrel/instance-*.lock 2>/dev/null || true)
      [ -n "$lock" ] && ! flock -n "$lock" true && break
      lock=""
      sleep 0.05
    done
    [ -n "$lock" ] || fail "the --add never held the instance"
    QT_QPA_PLATFORM=xcb "$app" >"$out/app.out" 2>"$out/app.err" &
    running=$!
    trap 'kill $running 2>/dev/null; wait $running 2>/dev/null' EXIT
    code=0
    wait $adding || code=$?
    expect "--add Late" "$code" "$(cat "$out/add.out")" "$(cat "$out/add.err")" 0 "Added to the inbox: Late" ""
    kill -0 $running 2>/dev/null || fail "the plain launch ended: $(cat "$out/app.err")"
    for _ in $(seq 600); do
      app_window_shown && break
      kill -0 $running 2>/dev/null || fail "the plain launch ended: $(cat "$out/app.err")"
      sleep 0.1
    done
    app_window_shown || fail "no window of the app is shown: $(xwininfo -root -tree)"
    # The app it became takes later launches.
    add "Handed over" 0 "Added to the inbox: Handed over" ""
    kill -TERM $running
    wait $running || true
    trap - EXIT
    [ "$(stored Late)" = 1 ] || fail "the --add's task is not stored once"
    [ "$(stored 'Handed over')" = 1 ] || fail "the later --add's task is not stored once"
    ;;
  unanswered)
    add "Unanswered" 1 "" \
      "Your keyring stayed locked, so nimbrel couldn't open your saved session. Nothing was added."
    [ "$(stored Unanswered)" = 0 ] || fail "a task was added"
    ;;
esac
echo "launch_test ($step): passed"
