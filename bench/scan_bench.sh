#!/usr/bin/env bash
# Times the whole scan (the real file list reader and phrase scanner into a counting sink, no index)
# against `LC_ALL=C wc -w` over the same files, best of 3 runs timed by hyperfine, and prints MB/s
# and the ratio.
#
# Usage: bench/scan_bench.sh [LIST...]
#   Builds a Release tree with the benchmarks (BUILD_DIR, default build/bench), generates a
#   corpus of CORPUS_MB MB (default 256) into CORPUS_DIR (default $TMPDIR/grav_scan_corpus, or
#   /tmp/...) unless it is there already, and times it; every LIST given (a file list, one path per
#   line; bench/make_corpus.sh makes two of real text) is timed too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
ROOT=$root
. "$here/bench_lib.sh"
need_hyperfine
build=${BUILD_DIR:-$root/build/bench}
corpus_dir=${CORPUS_DIR:-${TMPDIR:-/tmp}/grav_scan_corpus}
corpus_mb=${CORPUS_MB:-256}
runs=3

configure_bench_tree "$build"
ninja -C "$build" -j4 grav_scan_only >/dev/null
scan_only="$build/grav_scan_only"

# The corpus is made again when its size or the generator changed.
stamp="$corpus_mb $(md5sum < "$here/gen_corpus.py")"
if [ ! -f "$corpus_dir/corpus.lst" ] || [ "$(cat "$corpus_dir/.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$corpus_dir"
    python3 "$here/gen_corpus.py" --mb "$corpus_mb" --out "$corpus_dir" >/dev/null
    echo "$stamp" > "$corpus_dir/.stamp"
fi

# Seconds of the fastest of $runs runs of the command "$@" (output discarded), after one warm-up.
best_of() {
    local json
    json=$(mktemp)
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$json" "$(printf '%q ' "$@")" >/dev/null
    python3 -c 'import json,sys; print("%.4f" % min(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$json"
    rm -f "$json"
}

time_list() {
    local list=$1
    local bytes
    bytes=$(tr '\n' '\0' < "$list" | xargs -0 stat -c %s | awk '{s+=$1} END {print s}')
    tr '\n' '\0' < "$list" | xargs -0 cat > /dev/null  # warm the page cache for both
    local scan wc
    scan=$(best_of "$scan_only" "$list")
    wc=$(best_of sh -c "tr '\\n' '\\0' < '$list' | LC_ALL=C xargs -0 wc -w")
    python3 - "$list" "$bytes" "$scan" "$wc" <<'EOF'
import sys
name, size, scan, wc = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
mb = size / 2**20
print("%s: %.1f MB" % (name, mb))
print("  scan   %.3f s  %7.1f MB/s" % (scan, mb / scan))
print("  wc -w  %.3f s  %7.1f MB/s" % (wc, mb / wc))
print("  scan / wc -w = %.2f" % (scan / wc))
EOF
}

time_list "$corpus_dir/corpus.lst"
for list in "$@"; do time_list "$list"; done
