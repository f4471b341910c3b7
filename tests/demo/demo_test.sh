#!/usr/bin/env bash
# Runs scripts/demo against a build and checks that the whole loop passed: exit status 0, a last
# line "demo: N steps, all passed in Xs" with every step of the loop, no step skipped or failed, and
# the sandbox it started stopped again. The sandbox's SANDBOX_FAULT_* switches pass through from
# the environment.
#   demo_test.sh <scripts/demo> <build dir>
set -uo pipefail
demo="$1"
build="$2"
steps=20
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

BUILD_DIR="$build" bash "$demo" >"$out" 2>&1
status=$?
fail() {
  echo "FAIL: $*"
  echo "---- demo output ----"
  cat "$out"
  exit 1
}
last="$(tail -n 1 "$out")"
[ "$status" -eq 0 ] || fail "exit status $status"
[[ "$last" =~ ^demo:\ ([0-9]+)\ steps,\ all\ passed\ in\ [0-9]+\.[0-9]s$ ]] ||
  fail "unexpected summary: $last"
[ "${BASH_REMATCH[1]}" = "$steps" ] || fail "ran ${BASH_REMATCH[1]} steps, want $steps"
if grep -q -e '^== skipped' -e '^-- step .* failed' "$out"; then fail "a step was skipped or failed"; fi
[ "$(grep -c '^-- ok' "$out")" = "$steps" ] || fail "not every step reported ok"
grep -q '^demo: install from call to success: ' "$out" || fail "no install time"
# The sandbox printed its address first; nothing may be listening there any more.
url="$(sed -n 's/^sandbox: \(https:[^ ]*\).*/\1/p' "$out")"
[ -n "$url" ] || fail "no sandbox address"
if curl -ks --max-time 2 -o /dev/null "$url"; then fail "the sandbox at $url still answers"; fi
registry="$(sed -n 's/^registry: //p' "$out")"
if curl -s --max-time 2 -o /dev/null "http://$registry/v2/"; then
  fail "the registry at $registry still answers"
fi
grep -E '^ *[0-9.]+s  |^demo:' "$out"
echo "PASS"
