#!/usr/bin/env bash
# The README's run command as a test: scripts/demo must sign in, download the
# demo game through "/task", show the unpack's percent, hear
# "/installAppFinish" with code 1, list the installed folder, start the
# game through "/runapp", update it by the patch the fake platform then
# publishes ("/checkappupdate", "/updateapp", "/appUpdateFinish") and
# re-check it against the new version ("/recheckapp", "/recheckAppResult"),
# show the "/cmdline" push of each link handed over, explain its codes, and
# keep its logs in the folder it names.
set -uo pipefail
root=$1
build=$2
out=$(RAVO_BUILD_DIR="$build" timeout 300 "$root/scripts/demo" 2>&1)
code=$?
logs=$(sed -n "s/^the demo's logs are kept in \(.*\):$/\1/p" <<<"$out")
[ -n "$logs" ] && [ -d "$logs" ] && trap 'rm -rf "$logs"' EXIT
# The logs go with the test: a failure shows the end of the core's first.
fail() {
  printf '%s\n----\nmissing: %s\n' "$out" "$1"
  if [ -n "$logs" ] && [ -d "$logs" ]; then
    echo "---- the end of $logs/ravo.stderr"
    tail -n 60 "$logs/ravo.stderr" 2>/dev/null
  fi
  exit 1
}
[ "$code" -eq 0 ] || fail "exit code 0 (got $code)"
grep -q '^POST /login -> resultCode 1' <<<"$out" || fail "the log-in"
grep -q '^POST /task -> 0 (started)$' <<<"$out" || fail "the task"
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
grep -q '^POST /checkappupdate -> {"hasUpdate":true,"updateCheckResult":1,' <<<"$out" || fail "the update check"
grep -q '^POST /updateapp -> 0 (started)$' <<<"$out" || fail "the update's start"
grep -q 'event /appUpdateFinish {"app":{"id":1000002,' <<<"$out" || fail "the /appUpdateFinish push"
grep -q '^/appUpdateFinish: resultCode allSucceed, version 1.0.0.2$' <<<"$out" || fail "the update's result"
grep -q '^GET /manifest?appId=1000002 -> version 1.0.0.2$' <<<"$out" || fail "the new version in the manifest"
grep -q '^  ./data/chapter2.txt$' <<<"$out" || fail "the patch's new file"
grep -q '^  (readme.txt deleted)$' <<<"$out" || fail "the patch's deletion"
grep -q '^  (data/level3.txt holds the patched lines)$' <<<"$out" || fail "the patch's difference"
grep -q '^POST /recheckapp -> 0 (started)$' <<<"$out" || fail "the re-check's start"
grep -q '^/recheckAppResult: status 7 taskAppCheckingFilesFinish' <<<"$out" || fail "the re-check's result"
grep -q '^  result 1, errorCode 10 (started)$' <<<"$out" || fail "the launch code's meaning"
grep -q '^second Ravo ended with code 0 (the link went to the running one)$' <<<"$out" || fail "the hand-over"
links=1
command -v gio >/dev/null && links=2
[ "$(grep -c '^the "/cmdline" push: cmd 21 (run the game)$' <<<"$out")" -eq "$links" ] ||
  fail "the /cmdline push of each of $links links"
grep -q '^Ravo ended with code 0 (a clean quit)$' <<<"$out" || fail "a clean quit"
[ -s "$logs/ravo.log" ] || fail "the core's log kept in the logs folder (got '$logs')"
[ -e "$logs/ravo.stderr" ] || fail "the core's standard error kept in the logs folder"
echo "the demo's road is whole"
