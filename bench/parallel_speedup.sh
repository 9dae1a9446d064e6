#!/usr/bin/env bash
# Wall time of one gravlinder run against gravlinder-parallel with N jobs over the same file list,
# and how many phrases the shard boundaries cost.
#
#   bench/parallel_speedup.sh GRAVLINDER LIST BUFFERSIZE [REPEAT] [JOBS...]
#
# LIST is repeated REPEAT times (default 1) to make the corpus; JOBS defaults to "2 4 8". With
# SHIFT=1 in the environment, copy k of the files is written with every letter shifted k places
# (a becomes the k-th letter after it), so that the copies share hardly any phrase; that needs
# the corpus's size in disk space under the work directory. Each case gets a fresh directory under
# BENCH_DIR (default $TMPDIR/gravlinder-speedup, or /tmp/...); the single run's word list is the
# reference. hyperfine times each case, RUNS times (default 1; the median is shown). Prints one
# line per case: jobs, seconds, speed-up, distinct phrases, and the phrases of the single run that
# the sharded run lacks (the boundary phrases).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$here")
. "$here/bench_lib.sh"
need_hyperfine
grav=$(realpath "$1")
list=$(realpath "$2")
buffer=$3
repeat=${4:-1}
shift $(($# < 4 ? $# : 4))
jobsList=("$@")
[ ${#jobsList[@]} -gt 0 ] || jobsList=(2 4 8)
script=$ROOT/scripts/gravlinder-parallel
root=${BENCH_DIR:-${TMPDIR:-/tmp}/gravlinder-speedup}
runs=${RUNS:-1}
rm -rf "$root"
mkdir -p "$root"

if [ "${SHIFT:-0}" = 1 ]; then
    lower=abcdefghijklmnopqrstuvwxyz
    upper=ABCDEFGHIJKLMNOPQRSTUVWXYZ
    for ((k = 0; k < repeat; k++)); do
        mkdir -p "$root/shifted/$k"
        n=0
        while IFS= read -r name; do
            n=$((n + 1))
            copy=$root/shifted/$k/$n.txt
            tr "$lower$upper" "${lower:k}${lower:0:k}${upper:k}${upper:0:k}" <"$name" >"$copy"
            echo "$copy"
        done <"$list"
    done >"$root/corpus.lst"
else
    for ((i = 0; i < repeat; i++)); do cat "$list"; done >"$root/corpus.lst"
fi
bytes=$(tr '\n' '\0' <"$root/corpus.lst" | xargs -0 stat -L -c %s | awk '{ s += $1 } END { printf "%.0f", s }')
echo "corpus: $(wc -l <"$root/corpus.lst") files, $bytes bytes; BufferSize $buffer; $(nproc) cores"
# Warm the page cache so that every run reads from memory alike.
tr '\n' '\0' <"$root/corpus.lst" | sort -zu | xargs -0 cat >/dev/null

# timed DIR COMMAND: median seconds of $runs runs of the shell COMMAND in the fresh directory DIR
# (the word list of the last run stays there).
timed() {
    mkdir "$1"
    hyperfine --style none --runs "$runs" --export-json "$1.json" \
        "cd $(printf '%q' "$1") && $2 >console.txt" >/dev/null
    python3 -c 'import json, statistics, sys
print(statistics.median(json.load(open(sys.argv[1]))["results"][0]["times"]))' "$1.json"
    rm -f "$1.json"
}

single=$(timed "$root/single" "$(printf '%q ' "$grav" ../corpus.lst words.txt "$buffer")")
distinct=$(wc -l <"$root/single/words.txt")
printf '%-8s %8s %8s %12s %10s\n' jobs seconds speed-up distinct lost
printf '%-8s %8.1f %8s %12d %10s\n' single "$single" 1.00 "$distinct" -

for j in "${jobsList[@]}"; do
    took=$(timed "$root/j$j" "$(printf '%q ' "$script" -j "$j" -g "$grav" ../corpus.lst words.txt "$buffer")")
    got=$(wc -l <"$root/j$j/words.txt")
    lost=$(LC_ALL=C comm -23 "$root/single/words.txt" "$root/j$j/words.txt" | wc -l)
    extra=$(LC_ALL=C comm -13 "$root/single/words.txt" "$root/j$j/words.txt" | wc -l)
    [ "$extra" -eq 0 ] || echo "warning: $extra phrases in the sharded list are not in the single run's"
    printf '%-8s %8.1f %8.2f %12d %10d\n' "$j" "$took" "$(awk -v a="$single" -v b="$took" 'BEGIN { print a / b }')" "$got" "$lost"
    rm -f "$root/j$j/words.txt"
done
