#!/usr/bin/env bash
# Times `gravlinder --merge` of sorted word lists against `cat` of the same lists into one file on
# the same file system (what reading them all and writing as many bytes costs), in turn, with the
# page cache warm, and reports medians and their ratio. The merged list is compared once with
# `LC_ALL=C sort -m -u` of the lists (GRAV_BENCH_CHECK=0 leaves that out: it takes a while).
# Usage: bench/merge_bench.sh GRAVLINDER OUTDIR ROUNDS LIST...
# Example (the four shard lists of markov.sh 4096, X, BufferSize 24000):
#   bench/merge_bench.sh build/rel/gravlinder /tmp/m4096 3 /tmp/m4096/s*/words.txt
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
need_tool bc bc
[ $# -ge 4 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
grav=$(realpath "$1")
out=$(realpath "$2")
rounds=$3
shift 3
lists=("$@")

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

listBytes=$(stat -c %s -- "${lists[@]}" | awk '{ s += $1 } END { printf "%.0f", s }')
free=$(df -Pk "$out" | awk 'NR == 2 { printf "%.0f", $4 * 1024 }')
[ "$free" -gt $((2 * listBytes)) ] || {
    echo "bench: $out has $free bytes free; the merge and the copy want $((2 * listBytes))" >&2
    exit 1
}
cat -- "${lists[@]}" >/dev/null  # page cache warm
cats=() merges=()
for ((r = 1; r <= rounds; r++)); do
    rm -f "$out/bench-cat.txt" "$out/bench-merged.txt"
    sync
    t0=$(now); cat -- "${lists[@]}" >"$out/bench-cat.txt"; t1=$(now)
    cats+=("$(echo "$t1 - $t0" | bc)")
    rm -f "$out/bench-cat.txt"
    sync
    t0=$(now); "$grav" --merge "$out/bench-merged.txt" "${lists[@]}"; t1=$(now)
    merges+=("$(echo "$t1 - $t0" | bc)")
done
if [ "${GRAV_BENCH_CHECK:-1}" = 1 ]; then
    LC_ALL=C sort -m -u -- "${lists[@]}" | cmp -s - "$out/bench-merged.txt" ||
        { echo "the merged list differs from sort -m -u" >&2; exit 1; }
    echo "merged list: the same bytes as LC_ALL=C sort -m -u"
fi
c=$(printf '%s\n' "${cats[@]}" | median)
m=$(printf '%s\n' "${merges[@]}" | median)
printf 'lists: %d, %s bytes; merged list: %s bytes\n' "${#lists[@]}" "$listBytes" \
    "$(stat -c %s "$out/bench-merged.txt")"
printf 'cat of the lists into one file: %8.2f s (median of %d: %s)\n' "$c" "$rounds" "${cats[*]}"
printf 'gravlinder --merge:             %8.2f s (median of %d: %s)  ratio %.3f\n' "$m" "$rounds" \
    "${merges[*]}" "$(echo "$m / $c" | bc -l)"
rm -f "$out/bench-merged.txt"
