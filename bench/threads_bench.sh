#!/usr/bin/env bash
# Times whole runs of gravlinder at several thread counts against the reference programs, in
# rounds that take every command in turn (so that a drift of the machine's speed touches them all
# alike), page cache warm, and prints the median wall seconds and peak RSS of each, with the ratios
# the thread goals name. Every run's word list is compared with the one-thread run's (exit 1 when
# one differs).
# Usage: bench/threads_bench.sh BINARY FILE_LIST BUFFERSIZE [ROUNDS] [THREAD_COUNTS]
#   e.g. bench/threads_bench.sh build/rel/gravlinder build/corpus/large.lst 6000 5 "1 2 4 8"
#   The machine's own count (nproc) is added to THREAD_COUNTS; ROUNDS defaults to 5.
# Environment: GRAV_FASTSET, GRAV_FASTSET_MT (default ../shared/bench/fastset and fastset_mt
# beside the repository; left out when missing), GRAV_BENCH_METHODS (default "x y z"),
# GRAV_BENCH_Z_KB (method Z's BufferSize, default 1000000: a swap file of about 1 GB),
# GRAV_SCAN_ONLY (a grav_scan_only binary: the scan alone at 1 and all threads, whose counters
# must agree), GRAV_BASE_BINARY (an older gravlinder: each method at T=1 beside this one's).
set -euo pipefail
if [ $# -lt 3 ]; then
    sed -n '2,12p' "$0"
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")
list=$(realpath "$2")
kb=$3
rounds=${4:-5}
counts="${5:-1 2 4 8} $(nproc)"
methods=${GRAV_BENCH_METHODS:-x y z}
z_kb=${GRAV_BENCH_Z_KB:-1000000}
fastset=${GRAV_FASTSET:-$root/../shared/bench/fastset}
fastset_mt=${GRAV_FASTSET_MT:-$root/../shared/bench/fastset_mt}
work=$(mktemp -d "${TMPDIR:-/tmp}/grav_threads_bench_XXXXXX")
trap 'rm -rf "$work"' EXIT

# name|working directory|command...
commands=()
[ -x "$fastset" ] && commands+=("fastset|$work/fastset|$fastset $list out.txt")
[ -x "$fastset_mt" ] && commands+=("fastset_mt|$work/fastset_mt|$fastset_mt $list out.txt")
for method in $methods; do
    for t in $counts; do
        size=$kb
        [ "$method" = z ] && size=$z_kb
        commands+=("$method T=$t|$work/$method$t|env GRAVLINDER_THREADS=$t $binary $list out.txt $size d $method")
    done
done
if [ -n "${GRAV_SCAN_ONLY:-}" ]; then
    scan_only=$(realpath "$GRAV_SCAN_ONLY")
    for t in 1 "$(nproc)"; do
        commands+=("scan T=$t|$work/scan$t|env GRAVLINDER_THREADS=$t $scan_only $list")
    done
fi
if [ -n "${GRAV_BASE_BINARY:-}" ]; then
    base=$(realpath "$GRAV_BASE_BINARY")
    for method in $methods; do
        size=$kb
        [ "$method" = z ] && size=$z_kb
        commands+=("base $method T=1|$work/base$method|env GRAVLINDER_THREADS=1 $base $list out.txt $size d $method")
    done
fi
for c in "${commands[@]}"; do mkdir -p "$(cut -d'|' -f2 <<<"$c")"; done

cat "$list" | xargs -d '\n' cat > /dev/null  # the page cache, warm
: > "$work/times"
for round in $(seq 0 "$rounds"); do  # round 0 is not counted
    for c in "${commands[@]}"; do
        name=$(cut -d'|' -f1 <<<"$c")
        dir=$(cut -d'|' -f2 <<<"$c")
        cmd=$(cut -d'|' -f3 <<<"$c")
        rm -f "$dir/Gravlinder_64bit.swp"
        code=0
        (cd "$dir" && /usr/bin/time -f "%e %M" -o "$dir/time" $cmd > "$dir/console" 2>&1) || code=$?
        echo "$code" > "$dir/exit_code"
        [ "$round" -gt 0 ] && echo "$name|$(tail -n 1 "$dir/time")" >> "$work/times"
    done
done

status=0
for method in $methods; do
    for t in $counts; do
        one=$work/${method}1
        cmp -s "$one/exit_code" "$work/$method$t/exit_code" ||
            { echo "exit code of $method T=$t differs from T=1"; status=1; }
        if [ -e "$one/out.txt" ] || [ -e "$work/$method$t/out.txt" ]; then
            cmp -s "$one/out.txt" "$work/$method$t/out.txt" ||
                { echo "word list of $method T=$t differs from T=1"; status=1; }
        fi
        if [ "$method" = z ]; then
            cmp -s "$one/Gravlinder_64bit.swp" "$work/$method$t/Gravlinder_64bit.swp" ||
                { echo "swap file of z T=$t differs from T=1"; status=1; }
        fi
        [ "$(cat "$one/exit_code")" = 0 ] ||
            echo "note: $method ends with exit code $(cat "$one/exit_code") (BufferSize too small?)"
    done
done

if [ -n "${GRAV_SCAN_ONLY:-}" ]; then
    cmp -s <(tail -n 1 "$work/scan1/console") <(tail -n 1 "$work/scan$(nproc)/console") ||
        { echo "the scan alone counts differently on $(nproc) threads"; status=1; }
fi

python3 - "$work/times" "$(nproc)" "$methods" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, figures = line.rstrip("\n").split("|")
    wall, rss = figures.split()
    rows.setdefault(name, []).append((float(wall), int(rss)))
med = {n: (statistics.median(w for w, _ in v), statistics.median(r for _, r in v) / 1024) for n, v in rows.items()}
print(f"{'command':<14} {'wall s':>8} {'peak MiB':>9}   (medians of {len(next(iter(rows.values())))} rounds)")
for name, (wall, rss) in med.items():
    print(f"{name:<14} {wall:>8.3f} {rss:>9.1f}")
cores = sys.argv[2]
def ratio(a, b, goal):
    if a in med and b in med:
        print(f"{a} / {b}: {med[a][0] / med[b][0]:.2f} wall (goal {goal}), peak RSS {med[a][1] / med[b][1]:.2f}")
for m, goal in (("x", "<= 1.0"), ("y", "<= 1.2")):
    ratio(f"{m} T={cores}", "fastset_mt", goal)
ratio(f"z T={cores}", "z T=1", "<= 0.4")
ratio(f"scan T={cores}", "scan T=1", "<= 0.25")
for m in sys.argv[3].split():
    ratio(f"{m} T={cores}", f"{m} T=1", "peak RSS <= 1.15")
    ratio(f"{m} T=1", f"base {m} T=1", "<= 1.0")
PY
exit $status
