# Sourced by the test scripts that need the service's stand-in; they define
# $build (the build folder) and fail (prints its arguments and exits).
#
# start_standin DATA LOG: starts nimbrel-testservice on a free port over the
# folder DATA, its output in LOG; sets standin_pid and standin_url (the base
# address it prints once it listens), or fails after ten seconds.
standin_pid=""
standin_url=""
start_standin() {
  # The log is there before the first look at it: the stand-in's own
  # redirection may come later, and a read of a missing file would end a
  # caller that stops at the first failure.
  : >"$2"
  "$build/bin/nimbrel-testservice" --port 0 --data "$1" >"$2" 2>&1 &
  standin_pid=$!
  standin_url=""
  for _ in $(seq 100); do
    standin_url=$(sed -n 's/^listening on //p' "$2")
    [ -n "$standin_url" ] && return 0
    sleep 0.1
  done
  fail "the stand-in did not start: $(cat "$2")"
}
