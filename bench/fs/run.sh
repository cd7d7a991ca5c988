#!/usr/bin/env bash
# File-service benchmark: fs_manifest on a 4,000-file, ~1 GiB tree against
# `find | xargs sha256sum` and against the machine's limits, then the capped
# scan and fs_read's visibility check on a 200,000-file tree, and the ignore
# matcher alone, and the agent's durable writes and deletes.
# usage: bench/fs/run.sh [build-dir]   (default build/fs)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$ROOT/build/fs}"
cd "$ROOT"
[ -d "$BUILD" ] || cmake --preset native -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target fs-bench -j2 >/dev/null
BENCH="$BUILD/bench/fs/fs-bench"

WORK="$(mktemp -d /tmp/tavrine-fs-bench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"
WIDE="$WORK/wide"
mkdir -p "$TREE" "$WIDE"

now() { date +%s.%N; }
# Arithmetic in awk (double precision), so the script needs nothing beyond
# coreutils and awk.
calc() { awk "BEGIN { printf \"%.9f\\n\", $* }"; }
lt() { awk "BEGIN { exit !(($1) < ($2)) }"; }
min() { if lt "$1" "$2"; then echo "$1"; else echo "$2"; fi; }
max() { if lt "$1" "$2"; then echo "$2"; else echo "$1"; fi; }
elapsed() { calc "$(now) - $1"; }
value() { grep "^$1 " | awk '{print $2}'; }
best_of() {  # best_of N command... : the fastest wall time of N runs
  local n=$1; shift; local best=""
  for _ in $(seq "$n"); do
    local t0; t0=$(now); "$@" >/dev/null; local t; t=$(elapsed "$t0")
    if [ -z "$best" ] || lt "$t" "$best"; then best=$t; fi
  done
  echo "$best"
}

echo "== manifest tree"
"$BENCH" gen-tree "$TREE"
# Warm the page cache.
find "$TREE" -type f -print0 | xargs -0 cat >/dev/null

baseline() { find "$TREE" -type f -print0 | xargs -0 sha256sum >/dev/null; }
cat_all() { find "$TREE" -type f -print0 | xargs -0 cat >/dev/null; }
T_BASE=$(best_of 3 baseline)
T_CAT=$(best_of 3 cat_all)

best_manifest=""; rss=0; bytes=0; files=0; cpu=""
for _ in 1 2 3; do
  out=$("$BENCH" manifest "$TREE" 2)
  t=$(echo "$out" | value manifest_seconds)
  c=$(echo "$out" | value manifest_cpu_seconds)
  if [ -z "$cpu" ] || lt "$c" "$cpu"; then cpu=$c; fi
  r=$(echo "$out" | value peak_rss_kib)
  bytes=$(echo "$out" | value manifest_bytes); files=$(echo "$out" | value manifest_files)
  (( r > rss )) && rss=$r
  if [ -z "$best_manifest" ] || lt "$t" "$best_manifest"; then best_manifest=$t; fi
done
T_ONE=$("$BENCH" manifest "$TREE" 1 | value manifest_seconds)
SHA_BPS=$("$BENCH" sha-speed | value sha_bytes_per_second)
T_SHA2=$(calc "$bytes / ($SHA_BPS * 2)")
T_READ2=$("$BENCH" read-all "$TREE" 2 | value read_seconds)
# Getting the bytes: the faster of cat and our own two-thread read loop.
T_GET=$(min "$T_CAT" "$T_READ2")
T_LIMIT=$(max "$T_GET" "$T_SHA2")
ALL_BYTES=$(find "$TREE" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%.0f\n", s }')

printf 'files hashed by fs_manifest:        %s (%.1f MiB; the pipeline hashes %.1f MiB)\n' "$files" \
  "$(calc "$bytes/1048576")" "$(calc "$ALL_BYTES/1048576")"
printf 'find | xargs sha256sum:             %.3f s\n' "$T_BASE"
printf 'fs_manifest, 2 threads:             %.3f s   (%.2fx faster than the pipeline)\n' "$best_manifest" \
  "$(calc "$T_BASE/$best_manifest")"
printf 'fs_manifest, 1 thread:              %.3f s\n' "$T_ONE"
printf 'cat of every file to /dev/null:     %.3f s\n' "$T_CAT"
printf 'read of every file, 2 threads:      %.3f s   (256 KiB reads, no hashing)\n' "$T_READ2"
printf 'OpenSSL SHA-256 on 2 cores (ideal): %.3f s   (%.0f MiB/s per core)\n' "$T_SHA2" \
  "$(calc "$SHA_BPS/1048576")"
printf 'physical limit max(read, hashing):  %.3f s   (fs_manifest takes %.2fx the limit)\n' "$T_LIMIT" \
  "$(calc "$best_manifest/$T_LIMIT")"
printf 'fs_manifest CPU time (user+sys):    %.3f s   (hashing alone needs %.3f s of CPU; %.2fx)\n' "$cpu" \
  "$(calc "$bytes / $SHA_BPS")" "$(calc "$cpu * $SHA_BPS / $bytes")"
printf 'load average during the run:        %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'peak RSS of the manifest process:   %.1f MiB (limit 64 MiB)\n' "$(calc "$rss/1024")"
rm -rf "$TREE"

echo "== 200,000-file tree"
"$BENCH" gen-wide "$WIDE" 200000
find "$WIDE" >/dev/null
T_FIND=$(best_of 2 find "$WIDE" -type f)
out=$("$BENCH" scan "$WIDE")
printf 'full walk (find -type f):           %.3f s\n' "$T_FIND"
printf 'capped scan (fs_list):              %.4f s, %s files, complete=%s (%.0fx less than the full walk)\n' \
  "$(echo "$out" | value scan_seconds)" "$(echo "$out" | value scan_files)" "$(echo "$out" | value scan_complete)" \
  "$(calc "$T_FIND/$(echo "$out" | value scan_seconds)")"
DEEP="area199/part19/src/file49.c"
out=$("$BENCH" read "$WIDE" "$DEEP")
printf 'fs_read visibility of %s: %.6f s by its own path; a walk to meet it: %.4f s (same answer: %s)\n' "$DEEP" \
  "$(echo "$out" | value visibility_seconds)" "$(echo "$out" | value walk_seconds)" \
  "$( [ "$(echo "$out" | value read_visible)" = "$(echo "$out" | value walk_met)" ] && echo yes || echo NO)"
printf 'fs_read of that file, whole call:   %.6f s\n' "$(echo "$out" | value fs_read_seconds)"

echo "== ignore matcher"
best_ns=""
for _ in 1 2 3; do
  out=$("$BENCH" ignore-match 400000)
  ns=$(echo "$out" | value ignore_cpu_ns_per_path)
  if [ -z "$best_ns" ] || lt "$ns" "$best_ns"; then best_ns=$ns; fi
done
printf 'is_ignored over %s paths:      %.1f ns of CPU per path (best of 3), %s ignored\n' \
  "$(echo "$out" | value ignore_paths)" "$best_ns" "$(echo "$out" | value ignore_ignored)"

echo "== agent edits"
EDITS="$WORK/edits"
mkdir -p "$EDITS"
out=$("$BENCH" agent-edits "$EDITS" 200)
W=$(echo "$out" | value write_ms_per_call)
D=$(echo "$out" | value delete_ms_per_call)
printf 'agent write over a file (fs_write):  %.2f ms per call (snapshot copy, journal, replacement, all durable)\n' "$W"
printf 'agent delete of a file (fs_delete):  %.2f ms per call (journal, move into the snapshot, all durable; %.2fx a write)\n' \
  "$D" "$(calc "$D/$W")"
