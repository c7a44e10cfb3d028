#!/usr/bin/env bash
# The README's run command as a test: scripts/demo must sign in, download the
# demo game through "/task", show the unpack's percent, hear
# "/installAppFinish" with code 1, list the installed folder and start the
# game through "/runapp".
set -uo pipefail
root=$1
build=$2
out=$(RAVO_BUILD_DIR="$build" timeout 300 "$root/scripts/demo" 2>&1)
code=$?
fail() { printf '%s\n----\nmissing: %s\n' "$out" "$1"; exit 1; }
[ "$code" -eq 0 ] || fail "exit code 0 (got $code)"
grep -q '^POST /login -> resultCode 1' <<<"$out" || fail "the log-in"
grep -q '^POST /task -> 0' <<<"$out" || fail "the task"
grep -q '^GET /tasks -> taskDownloading' <<<"$out" || fail "download progress"
grep -q '^GET /tasks -> taskInstalling [1-9]' <<<"$out" || fail "the unpack's percent"
grep -q 'event /installAppFinish {"app":{"id":1000002,.*"status":"installed".*"error_code":1,' <<<"$out" ||
  fail "the /installAppFinish push"
grep -q '^  ./bin/demoquest$' <<<"$out" || fail "the installed folder"
grep -q '^GET /app?id=1000002 -> status installed$' <<<"$out" || fail "the installed game"
grep -q '^  Exec=.*pelmo://runapp/?id=1000002' <<<"$out" || fail "the shortcut"
grep -q '^POST /preappaction -> .*"noError"' <<<"$out" || fail "the pre-launch check"
grep -q '^the game ran in: .*/apps/DemoQuest/bin \[--demo\]$' <<<"$out" || fail "the game's start"
grep -q 'event /appQuit' <<<"$out" || fail "the game's end"
grep -q '^Ravo ended with code 0' <<<"$out" || fail "a clean quit"
echo "the demo's road is whole"
