#!/usr/bin/env bash
# One whole run of method X whose word list passes 2 GiB: a generated corpus of growing text
# (2,200 MB gives a list of 2,148,044,285 bytes), all threads, the list sorted in memory. Prints
# the wall time, the peak RSS, the sort time line, the list's size and lines, and checks that the
# list is in unsigned byte order with no line twice. (A run in a memory cgroup does not show the
# sort in pieces here: method X's index needs about as much memory as the list's block and table,
# so a limit that refuses the one refuses the other; BM_SortStep in bench/sort_bench.cpp times the
# sort step on both sides of the memory line.)
#   bench/big_list.sh BINARY [WORKDIR] [MB]
# WORKDIR (default /tmp/grav_big_list) keeps the corpus between calls; it needs about 2 x MB
# free. GRAV_BIG_LIST_KB is the BufferSize (default 40000: an arena of 18.5 GB, of which this
# corpus touches 3 GB; smaller ones fill a pool).
set -euo pipefail
binary=$(realpath "$1")
work=${2:-/tmp/grav_big_list}
mb=${3:-2200}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [ ! -s "$work/corpus/corpus.lst" ]; then
    python3 "$here/gen_corpus.py" --mb "$mb" --out "$work/corpus" --jobs "$(nproc)" \
        --stock-ratio 1.0 >/dev/null
fi

run() {  # run DIR: one X run in DIR, its console kept in DIR/console.txt
    local dir=$1
    rm -rf "$dir" && mkdir -p "$dir"
    local start end
    start=$(date +%s.%N)
    (cd "$dir" && /usr/bin/time -o time.txt -f '%M' "$binary" "$work/corpus/corpus.lst" \
        list.txt "${GRAV_BIG_LIST_KB:-40000}" d x >console.txt 2>&1)
    end=$(date +%s.%N)
    printf '%s: %.1f s, peak RSS %s MB, exit 0, ' "$(basename "$dir")" \
        "$(echo "$end - $start" | bc)" "$(($(tail -n 1 "$dir/time.txt") / 1024))"
    grep -a 'Time for sorting' "$dir/console.txt" | tr -d '\n'
    printf ', list %s bytes, %s lines\n' "$(stat -c %s "$dir/list.txt")" \
        "$(wc -l <"$dir/list.txt")"
    LC_ALL=C sort -c -u "$dir/list.txt" || { echo "not sorted"; exit 1; }
}

run "$work/in_memory"
size=$(stat -c %s "$work/in_memory/list.txt")
[ "$size" -ge $((1 << 31)) ] || echo "note: the list has fewer than 2^31 bytes; pass a larger MB"
