#!/usr/bin/env bash
# `tavrine --invoke NAME 'JSON-ARGS'`: one command through the same
# dispatcher, no window. JSON on stdout and exit 0, or the error on stderr
# and exit 1. Runs in a throw-away home.
# Usage: invoke-test.sh TAVRINE_BINARY
set -uo pipefail
BIN="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DOCUMENTS_DIR="$WORK/docs"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME"
fail=0

run() {  # run NAME ARGS -> sets rc, out, err
  out=$("$BIN" --invoke "$1" "$2" 2>"$WORK/err"); rc=$?; err=$(cat "$WORK/err")
}
check() {  # check LABEL EXPECTED_RC EXPECTED_STDOUT_REGEX EXPECTED_STDERR
  if [ "$rc" = "$2" ] && [[ "$out" =~ $3 ]] && [ "$err" = "$4" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: rc=$rc stdout=[$out] stderr=[$err]"; fail=1
  fi
}

run create_session_folder '{"name":""}'
check "session folder created without a window" 0 \
  "^\{\"id\":\"[0-9a-f]{64}\",\"path\":\"$WORK/docs/tavrine-session\",\"name\":\"tavrine-session\"\}$" ""
id=$(echo "$out" | sed -E 's/.*"id":"([0-9a-f]+)".*/\1/')
[ -d "$WORK/docs/tavrine-session" ] || { echo "FAILED: folder missing"; fail=1; }

# The approval persists across processes: a second run finds the folder.
run workspace_root_for_path "{\"path\":\"$WORK/docs/tavrine-session\"}"
check "approval seen by the next process" 0 "\"id\":\"$id\"" ""

run create_session_folder '{"name":""}'
check "second session folder numbered" 0 '"name":"tavrine-session-2"' ""

run recent_sessions '{"known":[]}'
check "recent sessions lists both" 0 'tavrine-session-2.*tavrine-session"|tavrine-session".*tavrine-session-2' ""

run recent_sessions '{"known_paths":[]}'
check "snake/wrong key refused" 1 '^$' \
  'invalid args `known` for command `recent_sessions`: command recent_sessions missing required key known'

run create_session_folder '{"name":7}'
check "wrong type refused" 1 '^$' \
  'invalid args `name` for command `create_session_folder`: invalid type: integer `7`, expected a string'

run oauth_listen '{"port":"x"}'
check "port type checked" 1 '^$' 'invalid args `port` for command `oauth_listen`: invalid type: string "x", expected u16'

run pick_workspace_folder '{}'
check "folder dialog needs the window" 1 '^$' 'pick_workspace_folder needs the application window'

run no_such_command '{}'
check "unknown command" 1 '^$' 'command no_such_command not found'

run recent_sessions '[1,2]'
check "arguments must be an object" 1 '^$' 'arguments must be a JSON object'

run secret_delete '{"key":"not_ours"}'
check "secret key allow-list" 1 '^$' 'unsupported secret key'

for cmd in secret_get secret_set; do
  run $cmd '{"key":"tavrine_cf_token","value":"x"}'
  check "$cmd refused on the command line" 1 '^$' \
    "$cmd is not available from the command line: secret values are never shown or passed in the clear"
done

# With the file service linked in: a write missing `contents` touches nothing.
run fs_write '{}'
if [ "$err" != "command fs_write not found" ]; then
  before=$(find "$WORK" | sort | md5sum)
  run fs_write "{\"rootId\":\"$id\",\"runId\":\"r1\",\"path\":\"a.txt\"}"
  check "fs_write without contents" 1 '^$' \
    'invalid args `contents` for command `fs_write`: command fs_write missing required key contents'
  after=$(find "$WORK" | sort | md5sum)
  [ "$before" = "$after" ] && echo "ok: nothing touched" || { echo "FAILED: files changed"; fail=1; }
fi

exit $fail
