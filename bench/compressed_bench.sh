#!/usr/bin/env bash
# Times runs over a file list whose every file is compressed against the run over the plain list,
# with the page cache warm and the two taking turns each round, and reports medians and their
# ratio for each format: zstd -3, gzip -6, xz -6 and bzip2 -9 (the compressed copies are made
# once, in WORK_DIR/FORMAT/, mirroring the plain files' paths, and kept for the next call). Every
# word list is compared with the plain run's. The run's peak memory comes from /usr/bin/time.
# Usage: bench/compressed_bench.sh GRAVLINDER LIST [ROUNDS] [WORK_DIR] [FORMATS]
#   ROUNDS    pairs of runs per format (default 5)
#   WORK_DIR  where the compressed copies are (default ${TMPDIR:-/tmp}/grav-compressed)
#   FORMATS   which of "zstd gzip xz bzip2" (default all four)
#   BufferSize 1000000 and method X by default: GRAV_BENCH_ARGS="KB SORT TREE" sets others.
# Example: bench/compressed_bench.sh build/rel/gravlinder /tmp/corpus/large.lst 5
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
need_tool time /usr/bin/time
need_tool zstd zstd
need_tool xz-utils xz
need_tool bzip2 bzip2
need_tool gzip gzip

grav=$(realpath "$1")
list=$(realpath "$2")
rounds=${3:-5}
work=${4:-${TMPDIR:-/tmp}/grav-compressed}
formats=${5:-zstd gzip xz bzip2}
read -r -a args <<<"${GRAV_BENCH_ARGS:-1000000 D X}"
mkdir -p "$work"
work=$(realpath "$work")
runs=$(mktemp -d "${TMPDIR:-/tmp}/compressed-bench.XXXXXX")
trap 'rm -rf "$runs"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The compressed copy of every listed file, and its list; made again when the list is newer.
compress_list() {
    local format=$1 suffix command
    case $format in
        zstd) suffix=zst command="zstd -3 -q -c" ;;
        gzip) suffix=gz command="gzip -6 -c" ;;
        xz) suffix=xz command="xz -6 -c" ;;
        bzip2) suffix=bz2 command="bzip2 -9 -c" ;;
        *) echo "bench: no format $format" >&2; exit 1 ;;
    esac
    local out=$work/$format.lst
    if [ ! -s "$out" ] || [ "$list" -nt "$out" ]; then
        echo "compressing $(wc -l <"$list") files with $command into $work/$format/" >&2
        while IFS= read -r name; do
            printf '%s\n' "$work/$format$name.$suffix"
        done <"$list" >"$out.new"
        paste -d '\n' "$list" "$out.new" | xargs -d '\n' -n 2 -P "$(nproc)" \
            sh -c 'mkdir -p "$(dirname "$2")" && '"$command"' "$1" >"$2"' _
        mv "$out.new" "$out"
    fi
    printf '%s\n' "$out"
}

# One run in DIR: its wall seconds and peak KB on one line.
run_once() {
    local dir=$1 input=$2
    mkdir -p "$dir"
    (cd "$dir" && /usr/bin/time -f '%e %M' -o time.txt "$grav" -q "$input" out.txt "${args[@]}" \
        >console.txt 2>errors.txt) || { cat "$dir/errors.txt" >&2; exit 1; }
    cat "$dir/time.txt"
}

echo "gravlinder $($grav -V | cut -d' ' -f2), $(nproc) cores, ${args[*]}, $rounds rounds, $(date -u +%F)"
echo "$(wc -l <"$list") files, $(xargs -d '\n' -a "$list" cat | wc -c) bytes of text"
printf '| format | bytes on disk | plain s | compressed s | ratio | peak MB plain / compressed |\n'
printf '|---|---|---|---|---|---|\n'
for format in $formats; do
    clist=$(compress_list "$format")
    disk=$(xargs -d '\n' -a "$clist" stat -c %s | awk '{ s += $1 } END { print s }')
    run_once "$runs/warm" "$clist" >/dev/null  # the copies in the page cache
    : >"$runs/plain.t"
    : >"$runs/packed.t"
    : >"$runs/ratio.t"
    for ((r = 0; r < rounds; ++r)); do
        read -r p pm < <(run_once "$runs/plain" "$list")
        read -r c cm < <(run_once "$runs/packed" "$clist")
        cmp -s "$runs/plain/out.txt" "$runs/packed/out.txt" ||
            { echo "word lists differ for $format" >&2; exit 1; }
        echo "$p $pm" >>"$runs/plain.t"
        echo "$c $cm" >>"$runs/packed.t"
        echo "$c $p" | awk '{ printf "%.4f\n", $1 / $2 }' >>"$runs/ratio.t"
    done
    plain=$(cut -d' ' -f1 "$runs/plain.t" | median)
    packed=$(cut -d' ' -f1 "$runs/packed.t" | median)
    ratio=$(median <"$runs/ratio.t")
    pmem=$(cut -d' ' -f2 "$runs/plain.t" | median | awk '{ printf "%d", $1 / 1024 }')
    cmem=$(cut -d' ' -f2 "$runs/packed.t" | median | awk '{ printf "%d", $1 / 1024 }')
    printf '| %s | %s | %s | %s | %s | %s / %s |\n' "$format" "$disk" "$plain" "$packed" "$ratio" \
        "$pmem" "$cmem"
done
