#!/usr/bin/env bash
# Method Z beside method X on a generated corpus, and method Z's ways of reaching its swap file.
#
# Usage: bench/method_z_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  Release build with benchmarks (default build/bench; configured and built here)
#   WORK_DIR   corpora and run directories (default $TMPDIR/grav_method_z_bench, or /tmp/...;
#              needs ~2 GB for the swap file of the 200 MB corpus)
# Environment: GRAV_BENCH_MB (corpus MB, default 200), GRAV_BENCH_LIST (an existing file list to
# use instead of the generated corpus of GRAV_BENCH_MB), GRAV_BENCH_X_KB (method X BufferSize,
# default 9000), GRAV_BENCH_Z_KB (method Z BufferSize, default 1600000), GRAV_BENCH_SMALL_MB
# (corpus for the slow stream access, default 10), GRAV_BENCH_SMALL_Z_KB (default 120000).
#
# 1. The real binary, method X (sort included) and method Z, on the same corpus: wall time of the
#    whole run and, for Z, of set-up, scan + index and flush (timed from the console lines that the
#    run flushes at each phase change), and peak resident memory.
# 2. grav_bench's BM_MethodZ: set-up, scan + index and walk for each way of access and each form
#    of the index (with and without the look-ahead queue, 32- or 64-bit root table), the fast ways
#    on the big corpus and all ways, the buffered stream included, on the small one.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD=$(realpath -m "${1:-$ROOT/build/bench}")
WORK=$(realpath -m "${2:-${TMPDIR:-/tmp}/grav_method_z_bench}")
MB=${GRAV_BENCH_MB:-200}
X_KB=${GRAV_BENCH_X_KB:-9000}
Z_KB=${GRAV_BENCH_Z_KB:-1600000}
SMALL_MB=${GRAV_BENCH_SMALL_MB:-10}
SMALL_Z_KB=${GRAV_BENCH_SMALL_Z_KB:-120000}

configure_bench_tree "$BUILD"
ninja -C "$BUILD" -j4 gravlinder grav_bench >/dev/null

mkdir -p "$WORK"
sizes="$SMALL_MB"
[ -n "${GRAV_BENCH_LIST:-}" ] || sizes="$MB $SMALL_MB"
for size in $sizes; do
    if [ ! -f "$WORK/corpus$size/corpus.lst" ]; then
        python3 "$ROOT/bench/gen_corpus.py" --mb "$size" --out "$WORK/corpus$size" --jobs 4 >/dev/null
    fi
done
BIG_LIST=${GRAV_BENCH_LIST:+$(realpath "$GRAV_BENCH_LIST")}
BIG_LIST=${BIG_LIST:-$WORK/corpus$MB/corpus.lst}
# Read the corpus once so that every run finds it in the page cache.
tr '\n' '\0' <"$BIG_LIST" | xargs -0 cat >/dev/null

echo "== whole runs on $BIG_LIST =="
python3 - "$BUILD/gravlinder" "$WORK" "$BIG_LIST" "$X_KB" "$Z_KB" <<'EOF'
import os, shutil, subprocess, sys, time

binary, work, corpus, x_kb, z_kb = sys.argv[1:6]

def run(name, args, markers):
    """Runs the binary in a fresh directory; returns seconds at each console marker, the total
    and the peak resident set in MiB."""
    cwd = os.path.join(work, "run_" + name)
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)
    start = time.monotonic()
    child = subprocess.Popen([binary] + args, cwd=cwd, stdout=subprocess.PIPE)
    seen, console, pending = {}, b"", list(markers)
    fd = child.stdout.fileno()
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        console += chunk
        now = time.monotonic() - start
        while pending and pending[0].encode() in console:
            seen[pending.pop(0)] = now
    _, status, usage = os.wait4(child.pid, 0)
    total = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    log = open(os.path.join(cwd, "Gravlinder.LOG")).read()
    shutil.rmtree(cwd, ignore_errors=True)
    return code, seen, total, usage.ru_maxrss / 1024, log

code, _, x_total, x_rss, x_log = run("x", [corpus, "out.txt", x_kb], [])
print(f"method X  BufferSize {x_kb}: exit {code}, whole run {x_total:6.1f} s, peak RSS {x_rss:7.0f} MiB")
for line in x_log.splitlines():
    if line.startswith("Time for"):
        print("          " + line)

z_markers = ["swap file ... OK", "Flushing UNsorted words"]
code, seen, z_total, z_rss, z_log = run("z", [corpus, "out.txt", z_kb, "Z"], z_markers)
setup = seen.get(z_markers[0], float("nan"))
scanned = seen.get(z_markers[1], float("nan"))
print(f"method Z  BufferSize {z_kb}: exit {code}, whole run {z_total:6.1f} s, peak RSS {z_rss:7.0f} MiB")
print(f"          set-up {setup:6.1f} s, scan + index {scanned - setup:6.1f} s, flush {z_total - scanned:6.1f} s")
for line in z_log.splitlines()[1:]:
    print("          " + line)
print(f"method Z / method X whole run: {z_total / x_total:4.2f}")
EOF

report() {
    python3 - "$1" <<'EOF'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if "error_message" in b:
        print(f"{b['name']:20} skipped: {b['error_message']}")
        continue
    print(f"{b['name'].split('/')[1]:20} set-up {b['setup_s']:7.2f} s  scan+index {b['scan_index_s']:8.2f} s  "
          f"walk {b['walk_s']:7.2f} s  ({b['MB_per_s']:6.2f} MB/s of text, {b['phrases']:.0f} phrases, "
          f"{b['distinct']:.0f} distinct)")
EOF
}

echo "== ways of access, $BIG_LIST (BufferSize $Z_KB) =="
GRAV_METHOD_Z_LIST="$BIG_LIST" GRAV_METHOD_Z_KB="$Z_KB" GRAV_METHOD_Z_DIR="$WORK" \
    "$BUILD/bench/grav_bench" --benchmark_filter='BM_MethodZ/(mapped|positioned)' \
    --benchmark_out="$WORK/access_big.json" --benchmark_out_format=json >"$WORK/access_big.log" 2>&1
report "$WORK/access_big.json"

echo "== ways of access, ${SMALL_MB} MB corpus (BufferSize $SMALL_Z_KB) =="
GRAV_METHOD_Z_LIST="$WORK/corpus$SMALL_MB/corpus.lst" GRAV_METHOD_Z_KB="$SMALL_Z_KB" GRAV_METHOD_Z_DIR="$WORK" \
    "$BUILD/bench/grav_bench" --benchmark_filter='BM_MethodZ' \
    --benchmark_out="$WORK/access_small.json" --benchmark_out_format=json >"$WORK/access_small.log" 2>&1
report "$WORK/access_small.json"
