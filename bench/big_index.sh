#!/usr/bin/env bash
# The largest index one run holds: method X on all threads, sort D, over MB MiB of growing
# generated text (../shared/bench/markov.sh, the corpus of the speed goals), with a BufferSize far
# above what the memory and swap could commit, in alternating rounds with fastset_mt. Per round
# and as medians: wall seconds, peak RSS, exit code; then the ratios (wall, peak RSS) and the check
# of the word list: the same bytes as fastset_mt's where both completed, otherwise in unsigned
# byte order with no line twice (LC_ALL=C sort -c -u).
#   bench/big_index.sh BINARY MB BUFFERSIZE [ROUNDS] [WORKDIR]
#   e.g. bench/big_index.sh build/rel/gravlinder 4096 87000 3
#        bench/big_index.sh build/rel/gravlinder 8192 170000 1
# WORKDIR (default /tmp/grav_big_index) takes the runs; the corpus stays where markov.sh puts it.
# Room: the text (MB MiB, unless it is there already) and two word lists of about 1.5 x MB MiB
# each; the script says so and stops when the disk is short of that.
# fastset_mt is ../shared/bench/fastset_mt, or FASTSET_MT (empty leaves it out). Above 4096 MB it
# runs only inside a memory cgroup of FASTSET_MT_LIMIT_GB (default 20), so that running out of
# memory ends it alone; where no such cgroup can be made (it takes root and cgroup v2 or v1's
# memory controller) it is left out.
set -euo pipefail
if [ $# -lt 3 ]; then
    sed -n '2,18p' "$0"
    exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_lib.sh
source "$ROOT/bench/bench_lib.sh"
binary=$(realpath "$1")
mb=$2
kb=$3
rounds=${4:-1}
work=$(realpath -m "${5:-/tmp/grav_big_index}")
limit_gb=${FASTSET_MT_LIMIT_GB:-20}
need_tool time /usr/bin/time

list="/tmp/corpus-scale/markov$mb.lst"
free_mb=$(($(df -Pk "$(dirname "$work")" | awk 'NR == 2 { print $4 }') / 1024))
need_mb=$((mb * 3))
[ -f "$list" ] || need_mb=$((need_mb + mb))
if [ "$free_mb" -lt "$need_mb" ]; then
    echo "big_index: $free_mb MB free beside $work, $need_mb MB wanted (text and two word lists)" >&2
    exit 1
fi
bash "$ROOT/../shared/bench/markov.sh" "$mb" >/dev/null
fastset=$(reference_program fastset_mt ${FASTSET_MT+"$FASTSET_MT"})

# A memory cgroup for fastset_mt above 4096 MB: its directory, or nothing.
cgroup=""
if [ -n "$fastset" ] && [ "$mb" -gt 4096 ]; then
    cgroup=$(make_memory_cgroup "$((limit_gb << 30))") || true
    if [ -z "$cgroup" ]; then
        echo "note: no memory cgroup of $limit_gb GB can be made here: fastset_mt left out" >&2
        fastset=""
    fi
fi
cleanup() { [ -z "$cgroup" ] || remove_memory_cgroup "$cgroup"; }
trap cleanup EXIT

# timed NAME CGROUP COMMAND...: runs COMMAND in $work/NAME, in CGROUP when one is given; prints
# "wall rss_mb exit".
timed() {
    local name=$1 group=$2
    shift 2
    local dir="$work/$name"
    rm -rf "$dir" && mkdir -p "$dir"
    local status=0
    (
        cd "$dir"
        [ -z "$group" ] || echo "$BASHPID" >"$group/cgroup.procs"
        exec /usr/bin/time -o time.txt -f '%e %M' "$@" >console.txt 2>errors.txt
    ) || status=$?
    # A command ended by a signal (killed for memory) gets a line about it before the figures.
    local wall=0 rss_kb=0
    read -r wall rss_kb < <(tail -n 1 "$dir/time.txt") || true
    [[ "$wall" =~ ^[0-9.]+$ && "$rss_kb" =~ ^[0-9]+$ ]] || { wall=0; rss_kb=0; }
    echo "$wall $((rss_kb / 1024)) $status"
}

mkdir -p "$work"
results=$(mktemp)
for round in $(seq 1 "$rounds"); do
    read -r wall rss status < <(timed gravlinder "" "$binary" "$list" words.txt "$kb" d x)
    echo "round $round: gravlinder X $kb: $wall s, peak RSS $rss MB, exit $status"
    echo "gravlinder $wall $rss $status" >>"$results"
    if [ "$status" != 0 ]; then
        tail -n 3 "$work/gravlinder/console.txt" "$work/gravlinder/errors.txt" >&2
    fi
    verdict="not checked"
    if [ -n "$fastset" ]; then
        read -r fwall frss fstatus < <(timed fastset_mt "$cgroup" "$fastset" "$list" words.txt)
        echo "round $round: fastset_mt: $fwall s, peak RSS $frss MB, exit $fstatus" \
            "$(grep -m1 'terminated by signal' "$work/fastset_mt/time.txt" || true)"
        echo "fastset_mt $fwall $frss $fstatus" >>"$results"
        if [ "$status" = 0 ] && [ "$fstatus" = 0 ]; then
            if cmp -s "$work/gravlinder/words.txt" "$work/fastset_mt/words.txt"; then
                verdict="the word list of fastset_mt"
            else
                verdict="DIFFERENT from fastset_mt's"
            fi
        fi
        rm -f "$work/fastset_mt/words.txt"
    fi
    if [ "$status" = 0 ] && [ "$verdict" = "not checked" ]; then
        if LC_ALL=C sort -c -u "$work/gravlinder/words.txt"; then
            verdict="sorted, no line twice"
        else
            verdict="NOT SORTED or a line twice"
        fi
    fi
    if [ "$status" = 0 ]; then
        echo "round $round: word list $(stat -c %s "$work/gravlinder/words.txt") bytes," \
            "$(wc -l <"$work/gravlinder/words.txt") lines: $verdict"
        grep -a "Use next time as third parameter" "$work/gravlinder/Gravlinder.LOG" | tail -n 1
    fi
    rm -f "$work/gravlinder/words.txt"
done

python3 - "$results" "$mb" "$kb" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
medians = {}
for name in ("gravlinder", "fastset_mt"):
    mine = [(float(w), float(r)) for n, w, r, s in rows if n == name and s == "0"]
    if mine:
        medians[name] = (statistics.median(w for w, _ in mine), statistics.median(r for _, r in mine))
        print(f"{name}: median {medians[name][0]:.1f} s, peak RSS {medians[name][1]:.0f} MB "
              f"({len(mine)} completed runs)")
if len(medians) == 2:
    g, f = medians["gravlinder"], medians["fastset_mt"]
    print(f"markov {sys.argv[2]} MB, X {sys.argv[3]}: wall ratio {g[0] / f[0]:.2f}, "
          f"peak RSS ratio {g[1] / f[1]:.2f} (gravlinder / fastset_mt)")
EOF
rm -f "$results"
