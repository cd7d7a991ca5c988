#!/usr/bin/env bash
# The real window under Xvfb: the page runs its scripted sequence through the
# bridge (a synchronous command, argument and allow-list errors, the sign-in
# listener answered by a local request, the content security policy), the
# binary saves a screenshot and checks the minimum window size.
# Usage: window-test.sh TAVRINE_BINARY LOG_DIR
set -uo pipefail
BIN="$1"
LOGDIR="${2:-$(pwd)}"
mkdir -p "$LOGDIR"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed"; exit 1
fi

# A free loopback port for the sign-in listener.
for _ in $(seq 1 50); do
  PORT=$((20000 + RANDOM % 40000))
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || break
done
SHOT="$LOGDIR/shell-window.png"
OUT="$WORK/out.txt"
rm -f "$SHOT"

mkdir -p "$WORK/picked folder"

# The browser's side of the sign-in: keep trying until the page listens.
(
  for _ in $(seq 1 900); do
    sleep 0.1
    code=$(curl -s -o "$WORK/page.html" -w '%{http_code}' "http://127.0.0.1:$PORT/callback?code=a%20b&state=xyz" 2>/dev/null)
    [ "$code" = "200" ] && { echo 200 > "$WORK/curl.status"; break; }
  done
) &
CURL_PID=$!

# Xvfb has no GPU buffers to share: let WebKit paint into the X window so the
# screenshot shows the page.
env HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DOCUMENTS_DIR="$WORK/docs" \
  WEBKIT_DISABLE_DMABUF_RENDERER=1 TAVRINE_SELF_TEST_PORT="$PORT" TAVRINE_SELF_TEST_PICK="$WORK/picked folder" \
  timeout 90 xvfb-run -a -s "-screen 0 1280x900x24" "$BIN" --self-test-page --screenshot "$SHOT" \
  >"$OUT" 2>"$WORK/err.txt"
rc=$?
kill "$CURL_PID" 2>/dev/null; wait "$CURL_PID" 2>/dev/null
cat "$OUT"
cp "$OUT" "$LOGDIR/shell-window.txt"

fail=0
expect() {  # expect LABEL REGEX
  if grep -Eq "$2" "$OUT"; then echo "ok: $1"; else echo "FAILED: $1 (no line matching: $2)"; fail=1; fi
}
[ "$rc" -eq 0 ] || { echo "FAILED: the binary exited with $rc"; tail -20 "$WORK/err.txt"; fail=1; }
expect "stylesheet served from app://" '^self-test: style rgb\(21, 17, 13\) sheets=app://main/style\.css:[1-9]'
expect "synchronous command answers JSON" '^self-test: sync ok \[\]$'
expect "missing argument names the argument and the command" \
  '^self-test: missing-arg rejected string invalid args `known` for command `recent_sessions`: command recent_sessions missing required key known$'
expect "unknown command refused" '^self-test: unknown rejected string command rm_everything not found$'
expect "raw handler enforces the allow-list" '^self-test: raw-unknown rejected .*command rm_everything not found$'
expect "synchronous calls served while the listener waits" '^self-test: sync-while-async ok true$'
expect "asynchronous command answers the raw query" '^self-test: async ok code=a%20b&state=xyz$'
expect "folder chooser approves the chosen folder" '^self-test: pick ok picked folder true true keys=id,path,name recent=path,rootId,name,mtime$'
expect "cancelled chooser answers null" '^self-test: pick-cancel ok null$'
grep -q "picked folder" "$WORK/config/Tavrine/approved-workspace-roots.json" 2>/dev/null \
  && echo "ok: chosen folder saved as approved" || { echo "FAILED: chosen folder not in the approved file"; fail=1; }
expect "events pushed from a worker arrive in order" '^self-test: events ok 1,2,3$'
expect "page cannot navigate away or open windows" '^self-test: navigation stayed app://main/index.html opened=null$'
expect "page cannot reach the network" '^self-test: csp refused violations=connect-src$'
expect "the page reached the screen (the rail's background)" '^self-test: screenshot-pixel 29,24,19$'
expect "screenshot saved" "^self-test: screenshot $SHOT\$"
expect "minimum size advertised to the window manager" '^self-test: wm-min-size 600x520$'
expect "initial inner size" '^self-test: size-initial 760x640$'
expect "cannot shrink below the minimum" '^self-test: size-after-shrink 600x520$'
expect "sequence finished" '^self-test: end$'
[ -s "$SHOT" ] || { echo "FAILED: no screenshot file"; fail=1; }
if [ -f "$WORK/curl.status" ] && grep -q "You're logged in" "$WORK/page.html"; then
  echo "ok: browser got the confirmation page"
else
  echo "FAILED: browser did not get the confirmation page"; fail=1
fi
grep -q 'FAIL' "$OUT" && { echo "FAILED: a page step failed"; fail=1; }
exit $fail
