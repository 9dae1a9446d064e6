#!/usr/bin/env bash
# One whole run of method X whose word list passes 2 GiB: a generated corpus of growing text
# (1,400 MB gives a list of about 2.5 GB), all threads, the list sorted in memory; then, unless
# GRAV_BIG_LIST_CGROUP=0, the same run in a memory cgroup that holds the index but not the whole
# list, so that the sort goes on in pieces on disk (needs root and cgroup v2 or v1). Prints the wall
# time of each run, the sort time line, the list's size and lines, and checks that the list is in
# unsigned byte order with no line twice and that both runs wrote the same bytes.
#   bench/big_list.sh BINARY [WORKDIR] [MB]
# WORKDIR (default /tmp/grav_big_list) keeps the corpus between calls; it needs about 5 x MB of
# text, the lists and the sorted pieces free. GRAV_BIG_LIST_KB is the BufferSize (default 24000,
# an arena of 11 GB of which the index touches about half), GRAV_BIG_LIST_LIMIT_MB the cgroup's
# limit (default 8192).
set -euo pipefail
binary=$(realpath "$1")
work=${2:-/tmp/grav_big_list}
mb=${3:-1400}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [ ! -s "$work/corpus/corpus.lst" ]; then
    python3 "$here/gen_corpus.py" --mb "$mb" --out "$work/corpus" --jobs "$(nproc)" \
        --stock-ratio 1.0 >/dev/null
fi

run() {  # run DIR [PREFIX...]: one X run in DIR, its console kept in DIR/console.txt
    local dir=$1
    shift
    rm -rf "$dir" && mkdir -p "$dir"
    local start end
    start=$(date +%s.%N)
    (cd "$dir" && /usr/bin/time -o time.txt -f '%M' "$@" "$binary" "$work/corpus/corpus.lst" \
        list.txt "${GRAV_BIG_LIST_KB:-24000}" d x >console.txt 2>&1)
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

if [ "${GRAV_BIG_LIST_CGROUP:-1}" = 1 ] && [ "$(id -u)" = 0 ]; then
    # A limit that holds the index but not the list's block and table, which then goes to pieces.
    limit=$((${GRAV_BIG_LIST_LIMIT_MB:-8192} << 20))
    if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        group=/sys/fs/cgroup/grav_big_list_$$
        mkdir "$group"
        echo "$limit" >"$group/memory.max"
    else
        group=/sys/fs/cgroup/memory/grav_big_list_$$
        mkdir "$group"
        echo "$limit" >"$group/memory.limit_in_bytes"
    fi
    trap 'rmdir "$group" 2>/dev/null || true' EXIT
    run "$work/in_pieces" sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group"
    grep -aq 'Time for sorting' "$work/in_pieces/console.txt"
    cmp "$work/in_memory/list.txt" "$work/in_pieces/list.txt" && echo "same list in both runs"
fi
