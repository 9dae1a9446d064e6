#!/usr/bin/env bash
# Whole runs of methods X and Y (sort D) on generated corpora, timed phase by phase, and the
# multikey sort D beside `LC_ALL=C sort -u` on the very same unsorted word list.
#
# Usage: bench/whole_run_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  Release build with benchmarks (default build/rel-bench-report; configured and built here)
#   WORK_DIR   corpora, run directories and word lists (default /tmp/grav_whole_run_bench; about
#              3 GB for the default sizes)
# Environment: GRAV_BENCH_SIZES (corpus sizes in MB, default "200 400"), GRAV_BENCH_KB (BufferSize;
# default: 45 KB per corpus MB, at least 1023; a run whose pool fills is repeated once with the
# advice its log gives), GRAV_BENCH_KEEP=1 keeps the run directories.
#
# 1. The real binary, methods X and Y, sort D: seconds from start to each phase line the run
#    flushes to the console: scan + index (up to "Flushing unsorted words"), flush (and for X the
#    tallest tree, up to "Time for making"), report (up to "Deallocated memory"), sort (read back,
#    sort, rewrite, up to "Gravlinder: Done."), split at "Sorting(" and "Flushing sorted words";
#    the whole run and the peak resident memory.
# 2. grav_flush_sort: the unsorted list of method X kept on disk; sorts C and D on it (read back,
#    sort, rewrite); then `LC_ALL=C sort -u` on the same file, with its default threads and with
#    --parallel=1, its output compared byte for byte with sort D's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/rel-bench-report}
WORK=${2:-/tmp/grav_whole_run_bench}
SIZES=${GRAV_BENCH_SIZES:-"200 400"}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGRAV_BENCH=ON -DGRAV_TESTS=OFF >/dev/null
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
    python3 - "$BUILD/gravlinder" "$WORK" "$corpus/corpus.lst" "$kb" "${GRAV_BENCH_KEEP:-0}" <<'EOF'
import os, shutil, subprocess, sys, time

binary, work, corpus, kb, keep = sys.argv[1:6]
MARKERS = [("scan+index", b"Flushing unsorted words ...\n"),
           ("flush", b"Time for making unsorted wordlist"),
           ("report", b"Deallocated memory in MB"),
           ("read back", b"Sorting(with"),
           ("sort", b"\nFlushing sorted words ...\n"),
           ("rewrite", b"Gravlinder: Done.\n")]

def run(method, kb):
    cwd = os.path.join(work, "run_" + method)
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)
    start = time.monotonic()
    child = subprocess.Popen([binary, corpus, "out.txt", kb, "D", method], cwd=cwd,
                             stdout=subprocess.PIPE)
    seen, console, fd = {}, b"", child.stdout.fileno()
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        console += chunk
        now = time.monotonic() - start
        for name, marker in MARKERS:
            if name not in seen and marker in console:
                seen[name] = now
    _, status, usage = os.wait4(child.pid, 0)
    total = time.monotonic() - start
    return cwd, os.waitstatus_to_exitcode(status), seen, total, usage.ru_maxrss / 1024.0

for method in ("X", "Y"):
    cwd, code, seen, total, rss = run(method, kb)
    if code == 1:
        # The pool-full record carries no advice line: size up and try once more.
        bigger = str(int(int(kb) * 1.6))
        print(f"  {method}: BufferSize {kb} too small (exit 1), repeating with {bigger}")
        cwd, code, seen, total, rss = run(method, bigger)
    if code != 0:
        print(f"  {method}: exit code {code}")
        continue
    previous, parts = 0.0, []
    for name, _ in MARKERS:
        if name in seen:
            parts.append(f"{name} {seen[name] - previous:.2f}")
            previous = seen[name]
    lines = os.path.getsize(os.path.join(cwd, "out.txt"))
    print(f"  {method}: " + ", ".join(parts) + f"; whole run {total:.2f} s; peak RSS {rss:.0f} MiB;"
          f" word list {lines} bytes")
    if keep != "1":
        shutil.rmtree(cwd, ignore_errors=True)
EOF
    sortdir="$WORK/sort$size"
    rm -rf "$sortdir"
    mkdir -p "$sortdir"
    timings=$("$BUILD/grav_flush_sort" "$corpus/corpus.lst" "$(( kb * 2 ))" "$sortdir" 2>&1 >/dev/null)
    echo "$timings" | sed 's/^/  /'
    sort_d=$(echo "$timings" | sed -n 's/^sort D .*total \([0-9.]*\) s$/\1/p')
    for threads in default 1; do
        option=()
        [ "$threads" = 1 ] && option=(--parallel=1)
        start=$(date +%s.%N)
        LC_ALL=C sort -u "${option[@]}" "$sortdir/unsorted.txt" -o "$sortdir/sort_u.txt"
        end=$(date +%s.%N)
        python3 -c "import sys; u = float(sys.argv[2]) - float(sys.argv[1]); d = float(sys.argv[3]);
print(f'  LC_ALL=C sort -u (threads: $threads): {u:.3f} s; sort D / sort -u = {d / u:.3f}')" \
            "$start" "$end" "$sort_d"
    done
    if cmp -s "$sortdir/sort_u.txt" "$sortdir/sorted_D.txt"; then
        echo "  sort -u output equals sort D output byte for byte"
    else
        echo "  sort -u output DIFFERS from sort D output"
    fi
    [ "${GRAV_BENCH_KEEP:-0}" = 1 ] || rm -rf "$sortdir"
done
