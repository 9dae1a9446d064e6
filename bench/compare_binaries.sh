#!/usr/bin/env bash
# Runs two gravlinder binaries on the same file list, each in a fresh directory, and compares what
# they leave byte for byte with cmp: the word list, Gravlinder.LOG, the console and (method Z) the
# swap file. Lines that carry times or throughput differ from run to run, so the log and the
# console are compared without them.
# Usage: bench/compare_binaries.sh OLD_BINARY NEW_BINARY FILE_LIST [ARGUMENTS_AFTER_OUTFILE...]
#   e.g. bench/compare_binaries.sh ../old/build/rel/gravlinder build/rel/gravlinder large.lst 1023 d z
# Exit code 0 when everything is equal; the differing files are named otherwise.
set -uo pipefail
if [ $# -lt 3 ]; then
    sed -n '2,9p' "$0"
    exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
list=$(realpath "$3")
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/grav_compare_XXXXXX")
timeless() { grep -Ev 'per second performance|second\(s\)' "$1"; }
for side in old new; do
    mkdir -p "$work/$side"
    binary=$old
    [ "$side" = new ] && binary=$new
    (cd "$work/$side" && "$binary" "$list" words.txt "$@" > console.txt; echo $? > exit_code)
done
status=0
for f in words.txt exit_code Gravlinder_64bit.swp; do
    if [ -e "$work/old/$f" ] || [ -e "$work/new/$f" ]; then
        cmp "$work/old/$f" "$work/new/$f" || status=1
    fi
done
for f in Gravlinder.LOG console.txt; do
    cmp <(timeless "$work/old/$f") <(timeless "$work/new/$f") || { echo "differs: $f"; status=1; }
done
echo "arguments: $* | exit code $(cat "$work/new/exit_code") | $(cat "$work/new/words.txt" 2>/dev/null | wc -c) bytes of words | $([ $status = 0 ] && echo equal || echo DIFFERENT)"
if [ $status = 0 ]; then rm -rf "$work"; else echo "kept: $work"; fi
exit $status
