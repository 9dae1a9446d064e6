#!/usr/bin/env bash
# Checks the BufferSize a failed run advises: each file list is run with each method at the
# default BufferSize; a run that fails with "try BufferSize M" on stderr is run once more with M,
# which must complete. One table row per list and method: the share of the text read at the
# failure, M, the retry's exit code, and the BufferSize the retry's log advises for next time (what
# the run really needed).
# Usage: bench/advice_retry.sh GRAVLINDER WORKDIR LIST...
# Example (the real lists of ../shared/bench/corpus.sh and a generated one of markov.sh 1024):
#   bench/advice_retry.sh build/rel/gravlinder /tmp/advice /tmp/corpus/small.lst \
#       /tmp/corpus/large.lst /tmp/corpus-scale/markov1024.lst
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
grav=$(realpath "$1")
work=$2
shift 2
mkdir -p "$work"
cd "$work"
failed=0
printf '| list | method | first run | share read | M | retry | log advises |\n'
printf '|---|---|---|---|---|---|---|\n'
for list in "$@"; do
    for method in X Y Z; do
        rm -f Gravlinder.LOG Gravlinder_64bit.swp words.txt
        code=0
        "$grav" -q "$list" words.txt 1023 D "$method" >/dev/null 2>first.err || code=$?
        line=$(grep -m1 -E 'is full after' first.err || true)
        if [ "$code" -eq 0 ]; then
            printf '| %s | %s | done | | | | |\n' "$(basename "$list")" "$method"
            continue
        fi
        share=$(printf '%s' "$line" | sed -n 's/.*after \([0-9]*%\).*/\1/p')
        m=$(printf '%s' "$line" | sed -n 's/.*try BufferSize \([0-9]*\)$/\1/p')
        if [ -z "$m" ]; then
            printf '| %s | %s | exit %s | %s | none: %s | | |\n' "$(basename "$list")" "$method" \
                "$code" "$share" "${line#gravlinder: }"
            continue
        fi
        rm -f Gravlinder.LOG Gravlinder_64bit.swp
        retry=0
        "$grav" -q "$list" words.txt "$m" D "$method" >/dev/null 2>retry.err || retry=$?
        needed=$(sed -n 's/^Use next time as third parameter: \([0-9,]*\).*/\1/p' Gravlinder.LOG |
            tail -n 1)
        [ "$retry" -eq 0 ] || failed=1
        printf '| %s | %s | exit %s | %s | %s | exit %s | %s |\n' "$(basename "$list")" "$method" \
            "$code" "$share" "$m" "$retry" "$needed"
    done
done
rm -f words.txt Gravlinder_64bit.swp first.err retry.err
exit "$failed"
