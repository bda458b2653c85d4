#!/usr/bin/env bash
# The stand-in as a program, used the way a person signs in by hand: start it
# on a free port, ask for a code with curl, read the code from its output,
# exchange it for a session token and use the token.
set -euo pipefail
prog=$1

fail() { echo "FAIL: $*" >&2; exit 1; }

coproc SVC { exec "$prog" --port 0; }
trap 'kill "$SVC_PID" 2>/dev/null || true' EXIT

# Reads the program's next output line, or fails after 10 s.
next_line() { read -r -t 10 -u "${SVC[0]}" line || fail "no output from $prog"; }

next_line
[[ $line == "listening on http://127.0.0.1:"*"/api/v1" ]] || fail "unexpected first line: $line"
base=${line#listening on }

email=Person@Example.COM
out=$(curl -sS --max-time 10 -F "email=$email" "$base/auth/requestemail")
[[ $out == "code sent" ]] || fail "requestemail answered: $out"

next_line
[[ $line =~ ^code\ for\ person@example\.com:\ ([0-9]{6})$ ]] || fail "unexpected code line: $line"
code=${BASH_REMATCH[1]}

status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -F email=person@example.com -F token=abcdef \
  "$base/auth/requesttoken")
[[ $status == 401 ]] || fail "a wrong code was answered $status"

token=$(curl -sS --max-time 10 --fail -F email=person@example.com -F "token=$code" "$base/auth/requesttoken")
[[ $token == *_token_* ]] || fail "the token lacks its marker: $token"

# The payload of the part before the marker is unpadded base64url JSON with
# a numeric "exp" in the future.
payload=$(cut -d. -f2 <<<"${token%%_token_*}" | tr '_-' '/+')
while (( ${#payload} % 4 )); do payload+="="; done
exp=$(base64 -d <<<"$payload" | grep -o '"exp":[0-9]*' | cut -d: -f2)
[[ -n $exp ]] || fail "no numeric exp in the token"
(( exp > $(date +%s) )) || fail "the token expired already: $exp"

out=$(curl -sS --max-time 10 --fail -H "Authorization: Bearer $token" "$base/tasks/get/all")
[[ $out == null ]] || fail "a new account's pull answered: $out"

# The code was used up.
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -F email=person@example.com -F "token=$code" \
  "$base/auth/requesttoken")
[[ $status == 401 ]] || fail "a used code was answered $status"

kill -TERM "$SVC_PID"
wait "$SVC_PID" || fail "the program did not end cleanly on SIGTERM"
trap - EXIT
echo "ok"
