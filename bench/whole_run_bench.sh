#!/usr/bin/env bash
# Whole runs of methods X and Y (sort D) on generated corpora, timed phase by phase, and the
# multikey sort D beside `LC_ALL=C sort -u` on the very same unsorted word list.
#
# Usage: bench/whole_run_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  Release build with benchmarks (default build/bench; configured and built here)
#   WORK_DIR   corpora, run directories and word lists (default $TMPDIR/grav_whole_run_bench, or
#              /tmp/...; about 3 GB for the default sizes)
# Environment: GRAV_BENCH_SIZES (corpus sizes in MB, default "200 400"), GRAV_BENCH_KB (BufferSize;
# default: 45 KB per corpus MB, at least 1023; a run whose pool fills is repeated once with the
# advice its log gives), GRAV_BENCH_SORT_RUNS (runs of each `sort -u`, default 3, the median is
# shown), GRAV_BENCH_KEEP=1 keeps the run directories.
#
# 1. The real binary, methods X and Y, sort D, timed by bench/speed_bench.py: seconds between the
#    phase lines the run flushes to the console: set-up (up to the allocation's "OK"), scan +
#    index (up to "Flushing unsorted words"), flush (and for X the tallest tree, up to "Time for
#    making"), report (up to "Deallocated memory"), read back, sort and rewrite (split at
#    "Sorting(", "Flushing sorted words" and "Gravlinder: Done."), exit; the whole run and the
#    peak resident memory.
# 2. grav_flush_sort: the unsorted list of method X kept on disk; sorts C and D on it (read back,
#    sort, rewrite); then `LC_ALL=C sort -u` on the same file, with its default threads and with
#    --parallel=1, timed by hyperfine, its output compared byte for byte with sort D's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
need_hyperfine
BUILD=${1:-$ROOT/build/bench}
WORK=${2:-${TMPDIR:-/tmp}/grav_whole_run_bench}
SIZES=${GRAV_BENCH_SIZES:-"200 400"}
SORT_RUNS=${GRAV_BENCH_SORT_RUNS:-3}

configure_bench_tree "$BUILD"
ninja -C "$BUILD" -j4 gravlinder grav_flush_sort >/dev/null

mkdir -p "$WORK"
for size in $SIZES; do
    if [ ! -f "$WORK/corpus$size/corpus.lst" ]; then
        python3 "$ROOT/bench/gen_corpus.py" --mb "$size" --out "$WORK/corpus$size" --jobs 4 >/dev/null
    fi
done

for size in $SIZES; do
    kb=${GRAV_BENCH_KB:-$(( size * 45 > 1023 ? size * 45 : 1023 ))}
    corpus="$WORK/corpus$size"
    cat "$corpus"/*.txt >/dev/null  # every run finds the corpus in the page cache
    echo "== ${size} MB corpus ($(du -sb "$corpus" | cut -f1) bytes), BufferSize ${kb} =="
    python3 "$ROOT/bench/speed_bench.py" whole-run "$BUILD/gravlinder" "$WORK" "$corpus/corpus.lst" \
        "$kb" "${GRAV_BENCH_KEEP:-0}"
    sortdir="$WORK/sort$size"
    rm -rf "$sortdir"
    mkdir -p "$sortdir"
    timings=$("$BUILD/grav_flush_sort" "$corpus/corpus.lst" "$(( kb * 2 ))" "$sortdir" 2>&1 >/dev/null)
    echo "$timings" | sed 's/^/  /'
    sort_d=$(echo "$timings" | sed -n 's/^sort D .*total \([0-9.]*\) s$/\1/p')
    for threads in default 1; do
        option=
        [ "$threads" = 1 ] && option=--parallel=1
        hyperfine --style none --runs "$SORT_RUNS" --export-json "$sortdir/sort_u.json" \
            "LC_ALL=C sort -u $option $(printf '%q' "$sortdir/unsorted.txt") -o $(printf '%q' "$sortdir/sort_u.txt")" >/dev/null
        python3 - "$sortdir/sort_u.json" "$sort_d" "$threads" <<'EOF'
import json, statistics, sys
times = json.load(open(sys.argv[1]))["results"][0]["times"]
u, d = statistics.median(times), float(sys.argv[2])
print(f"  LC_ALL=C sort -u (threads: {sys.argv[3]}): {u:.3f} s, median of {len(times)}; "
      f"sort D / sort -u = {d / u:.3f}")
EOF
    done
    if cmp -s "$sortdir/sort_u.txt" "$sortdir/sorted_D.txt"; then
        echo "  sort -u output equals sort D output byte for byte"
    else
        echo "  sort -u output DIFFERS from sort D output"
    fi
    [ "${GRAV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$sortdir"
done
