#!/usr/bin/env bash
# Scan + index throughput and memory of methods X and Y on a generated corpus and on one twice as
# large.
#
# Usage: bench/index_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  Release build with benchmarks (default build/bench; configured and built here)
#   WORK_DIR   corpora (default $TMPDIR/grav_index_bench, or /tmp/...; needs about 3 x
#              GRAV_BENCH_MB of disk)
# Environment: GRAV_BENCH_MB (smaller corpus in MB, default 200; the larger is twice that),
#   GRAV_BENCH_KB (BufferSize of every run, default 32000: room for the larger corpus with either
#   method, so both sizes run with the same arena), GRAV_BENCH_REPEAT (runs per case, default 3;
#   the fastest is kept).
#
# Each case is grav_bench's BM_IndexCorpus in a process of its own: the real FileListReader and
# PhraseScanner feed BstForest or Btree3Forest over the whole corpus; the time covers the scan and
# the index, not the arena's set-up. Peak resident memory is the process's getrusage maximum. The
# scan alone (grav_scan_only, counting sink) is timed too, by hyperfine, so that the index's share
# shows.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
need_hyperfine
BUILD=${1:-$ROOT/build/bench}
WORK=${2:-${TMPDIR:-/tmp}/grav_index_bench}
MB=${GRAV_BENCH_MB:-200}
KB=${GRAV_BENCH_KB:-32000}
REPEAT=${GRAV_BENCH_REPEAT:-3}

configure_bench_tree "$BUILD"
ninja -C "$BUILD" -j4 grav_bench grav_scan_only >/dev/null

mkdir -p "$WORK"
for size in "$MB" $((2 * MB)); do
    if [ ! -f "$WORK/corpus$size/corpus.lst" ]; then
        python3 "$ROOT/bench/gen_corpus.py" --mb "$size" --out "$WORK/corpus$size" --jobs 4 >/dev/null
    fi
done

python3 - "$BUILD" "$WORK" "$MB" "$KB" "$REPEAT" <<'EOF'
import json, os, shlex, subprocess, sys

build, work, mb, kb, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
bench = os.path.join(build, "bench", "grav_bench")
scan_only = os.path.join(build, "grav_scan_only")


def warm(corpus):
    with open(corpus) as names:
        for name in names:
            with open(name.strip(), "rb") as text:
                while text.read(1 << 20):
                    pass


def index_run(corpus, forest):
    out = os.path.join(work, "index.json")
    env = dict(os.environ, GRAV_INDEX_LIST=corpus, GRAV_INDEX_KB=kb)
    done = subprocess.run([bench, "--benchmark_filter=BM_IndexCorpus<%s>" % forest,
                           "--benchmark_out=" + out, "--benchmark_out_format=json"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        tail = done.stdout.decode(errors="replace")[-300:]
        sys.exit("%s on %s failed (exit %d); a full pool needs a larger GRAV_BENCH_KB:\n%s"
                 % (forest, corpus, done.returncode, tail))
    with open(out) as f:
        row = json.load(f)["benchmarks"][0]
    return row["real_time"], row


def scan_best(corpus):
    """Seconds of the fastest of `repeat` runs of the scan alone, timed by hyperfine."""
    out = os.path.join(work, "scan.json")
    subprocess.run(["hyperfine", "--style", "none", "--runs", str(repeat), "--export-json", out,
                    shlex.join([scan_only, corpus])], stdout=subprocess.DEVNULL, check=True)
    with open(out) as f:
        return min(json.load(f)["results"][0]["times"])


print("BufferSize %s KB; best of %d runs; %d cores, load average %.1f"
      % (kb, repeat, os.cpu_count(), os.getloadavg()[0]))
print("%-7s %-6s %12s %12s %9s %13s %10s" %
      ("corpus", "method", "phrases", "distinct", "seconds", "phrases/s", "peak MiB"))
results = {}
for size in (mb, 2 * mb):
    corpus = os.path.join(work, "corpus%d" % size, "corpus.lst")
    warm(corpus)
    scan = scan_best(corpus)
    for method, forest in (("X", "BstForest"), ("Y", "Btree3Forest")):
        best = None
        for _ in range(repeat):
            seconds, row = index_run(corpus, forest)
            if best is None or seconds < best[0]:
                best = (seconds, row)
        seconds, row = best
        rate = row["phrases"] / seconds
        results[(size, method)] = (seconds, rate, row["peak_rss_MiB"], row["phrases"], row["distinct"])
        print("%-7s %-6s %12d %12d %9.2f %13.0f %10.0f" %
              ("%d MB" % size, method, row["phrases"], row["distinct"], seconds, rate,
               row["peak_rss_MiB"]))
    phrases = results[(size, "X")][3]
    print("%-7s %-6s %12d %12s %9.2f %13.0f %10s" %
          ("%d MB" % size, "scan", phrases, "-", scan, phrases / scan, "-"))

print("\ngrowth from %d MB to %d MB (ratio larger / smaller)" % (mb, 2 * mb))
print("%-6s %9s %9s %11s %9s %9s" % ("method", "phrases", "distinct", "seconds", "phr/s", "peak MiB"))
for method in ("X", "Y"):
    small, large = results[(mb, method)], results[(2 * mb, method)]
    print("%-6s %9.2f %9.2f %11.2f %9.2f %9.2f" %
          (method, large[3] / small[3], large[4] / small[4], large[0] / small[0],
           large[1] / small[1], large[2] / small[2]))
EOF
