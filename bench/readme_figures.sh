#!/usr/bin/env bash
# Prints the figures the README quotes outside its benchmark section, each under the command that
# made it, so that they can be checked and brought up to date on any machine:
#   1. the worked example: the README's first command (the licence texts every Debian machine has),
#      its console, the head of its word list and its log record;
#   2. the advice of a complete method X run over the corpus builder's large list, with its
#      phrase counts;
#   3. the arena size and the "Allocating memory" line for a few BufferSize values (the bytes by
#      the arena's formula, the line by the binary itself).
# The benchmark tables come from bench/speed_bench.sh, the figures of the script over several
# machines from bench/parallel_bench.sh, method Z under a memory limit from
# bench/method_z_pressure.sh.
#
# Usage: bench/readme_figures.sh [BINARY] [CORPUS_DIR]
#   BINARY defaults to build/rel/gravlinder (built first when missing); CORPUS_DIR to the corpus
#   builder's default, build/corpus (bench/make_corpus.sh builds it when missing).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/rel/gravlinder}
CORPUS=${2:-$ROOT/build/corpus}
if [ ! -x "$BIN" ]; then
    cmake -S "$ROOT" -B "$ROOT/build/rel" -DCMAKE_BUILD_TYPE=Release -DGRAV_TESTS=OFF >/dev/null
    cmake --build "$ROOT/build/rel" -j4 >/dev/null
fi
BIN=$(realpath "$BIN")
work=$(mktemp -d "${TMPDIR:-/tmp}/grav_figures_XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== 1. Worked example (the README's first command, in $work/demo)"
mkdir -p "$work/demo"
(
    cd "$work/demo"
    find /usr/share/common-licenses /usr/share/doc -type f \
        \( -path '*common-licenses*' -o -name copyright \) > corpus.lst
    bytes=$(tr '\n' '\0' < corpus.lst | xargs -0 cat | wc -c)
    echo "files: $(wc -l < corpus.lst), bytes: $bytes"
    start=$(date +%s.%N)
    "$BIN" corpus.lst phrases.txt > console.txt
    end=$(date +%s.%N)
    echo "wall seconds of the run: $(echo "$end - $start" | bc)"
    echo "peak resident MB: $(/usr/bin/time -f %M "$BIN" corpus.lst phrases2.txt 2>&1 >/dev/null \
        | tail -1 | awk '{ printf "%.0f", $1 / 1024 }')"
    # A terminal shows what follows the last CR of a line: the last progress or sort pass line.
    echo "--- console after the last size line, as a terminal shows it:"
    awk '/^Size of Input TEXTual file/ { n = NR } { line[NR] = $0 } END {
        for (i = n + 1; i <= NR; i++) {
            k = split(line[i], part, "\r")
            while (k > 1 && part[k] == "") --k
            print part[k]
        } }' console.txt
    echo "--- first size line and the list's size line:"
    grep -m1 '^Size of input file' console.txt
    echo "--- head -n 5 phrases.txt:"
    head -n 5 phrases.txt | tr -d '\r'
    echo "--- Gravlinder.LOG (its first record):"
    awk 'NR > 1 && /^Gravlinder report:/ { exit } { print }' Gravlinder.LOG
)

echo
echo "== 2. The advice for the corpus builder's large list ($CORPUS/large.lst), method X"
if [ ! -f "$CORPUS/large.lst" ]; then bash "$ROOT/bench/make_corpus.sh" "$CORPUS" >/dev/null; fi
mkdir -p "$work/advice"
(
    cd "$work/advice"
    bytes=$(tr '\n' '\0' < "$CORPUS/large.lst" | xargs -0 cat | wc -c)
    echo "files: $(wc -l < "$CORPUS/large.lst"), bytes: $bytes"
    "$BIN" "$CORPUS/large.lst" words.txt 9000 > console.txt
    grep -E '^(Word count|Used value|Use next time)' Gravlinder.LOG
)

echo
echo "== 3. Arena size by BufferSize (X and Y)"
printf '%10s %18s  %s\n' BufferSize "arena bytes" "console"
: > "$work/empty.lst"
for kb in 1023 2000 4096 8000 16384; do
    # 26 letter blocks of the 31 pools, pool L given weight(L) x KB x 1024 / 31 bytes, plus 65.
    bytes=$(awk -v kb="$kb" 'BEGIN {
        split("1 1 1 1 1 1 1 1 1 1 1 15 15 15 20 30 40 50 50 50 40 40 40 30 20 20 20 20 20 10 10", w)
        for (l = 1; l <= 31; l++) s += int(w[l] * kb * 1024 / 31)
        printf "%.0f", 26 * s + 65 }')
    line=$(cd "$work" && "$BIN" empty.lst out.txt "$kb" | grep -o 'Allocating memory [0-9]*MB')
    printf '%10s %18s  %s\n' "$kb" "$bytes" "$line"
done
