#!/usr/bin/env bash
# What the README, the manual pages and --help say about the environment, the threads and the
# version holds for the built binary: the documented GRAVLINDER_THREADS refusal is the line the
# binary prints, thread counts give the same word list, -V prints the documented version line,
# and no document claims that there are no environment variables or that a run uses one thread.
# Usage: docs_statements_test.sh BINARY SOURCE_DIR
set -u
binary=$(cd "$(dirname -- "$1")" && pwd)/$(basename -- "$1")
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-docs.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }

readme=$source/README.md
manual=$source/man/gravlinder.1

# A manual page as plain text on one line: the escapes of its text undone, lines joined, so that
# a sentence the source breaks over lines reads whole.
plain_page() {
    sed -e 's/\\(lq/"/g; s/\\(rq/"/g; s/\\(aq/'"'"'/g; s/\\-/-/g; s/\\f[BIRP]//g' \
        -e 's/\\ / /g; s/\\c//g; s/\\e/\\/g' -- "$1" | tr '\n' ' '
}
readme_text=$(tr '\n' ' ' <"$readme")
manual_text=$(plain_page "$manual")

help=$("$binary" -h 2>"$work/help.err")
rc=$?
[ "$rc" -eq 0 ] || fail "-h exits $rc, not 0"
[ -n "$help" ] || fail "-h prints nothing"
[ ! -s "$work/help.err" ] || fail "-h writes to stderr: $(cat "$work/help.err")"
# The release notes fit a terminal of 80 columns.
wide=$(awk '/^Release notes of Gravlinder:$/ { notes = 1; next }
            /^Usage: / { notes = 0 }
            notes && length($0) > 79 { print length($0) ": " $0 }' <<<"$help")
[ -z "$wide" ] || fail "release notes lines longer than 79 characters:
$wide"

for doc in README.md man/gravlinder.1; do
    grep -q 'GRAVLINDER_THREADS' -- "$source/$doc" || fail "$doc does not name GRAVLINDER_THREADS"
done

# No document denies the two environment variables or the threads.
for doc in README.md man/gravlinder.1 man/gravlinder-parallel.1 --help; do
    case $doc in
        README.md) text=$readme_text ;;
        --help) text=$(tr '\n' ' ' <<<"$help") ;;
        *) text=$(plain_page "$source/$doc") ;;
    esac
    claim=$(grep -ioE '\bno\b[^.;:]*environment variables|\bruns? (only )?on (only )?one thread' \
        <<<"$text" | head -n 1)
    [ -z "$claim" ] || fail "$doc says \"$claim\""
done

# The refusal of a bad thread count, as the README and the manual word it, is the one stderr line
# of the binary, which prints nothing else and creates no file.
pattern="gravlinder: GRAVLINDER_THREADS must be a whole number [^\`\"]*'VALUE'"
documented=$(grep -oE "$pattern" <<<"$readme_text" | head -n 1)
in_manual=$(grep -oE "$pattern" <<<"$manual_text" | head -n 1)
[ -n "$documented" ] || fail "README.md does not give the GRAVLINDER_THREADS refusal"
[ "$in_manual" = "$documented" ] ||
    fail "the manual gives the refusal as '$in_manual', the README as '$documented'"
if [ -n "$documented" ]; then
    mkdir "$work/refused"
    echo "text.txt" >"$work/refused/in.lst"
    echo "one two three four five" >"$work/refused/text.txt"
    out=$(cd "$work/refused" && GRAVLINDER_THREADS=abc "$binary" in.lst out.txt 2>../refused.err)
    rc=$?
    [ "$rc" -eq 1 ] || fail "GRAVLINDER_THREADS=abc exits $rc, not 1"
    [ -z "$out" ] || fail "GRAVLINDER_THREADS=abc prints on stdout: $out"
    expected=${documented/VALUE/abc}
    [ "$(cat "$work/refused.err")" = "$expected" ] && [ "$(wc -l <"$work/refused.err")" -eq 1 ] ||
        fail "GRAVLINDER_THREADS=abc prints '$(cat "$work/refused.err")', not '$expected'"
    [ "$(ls "$work/refused")" = "$(printf 'in.lst\ntext.txt')" ] ||
        fail "GRAVLINDER_THREADS=abc leaves files: $(ls "$work/refused")"
fi

# One thread and three give the same word list. The corpus has small files and one of several
# 128 KiB blocks, so that three threads split it into pieces.
corpus=$work/corpus
mkdir "$corpus"
awk -v dir="$corpus" 'BEGIN {
    split("the cat sat on a mat and then ran far away from every dog it saw. over hills, past rivers",
          words, " ")
    n = length(words); x = 7
    for (f = 1; f <= 6; f++) {
        file = sprintf("%s/t%d.txt", dir, f)
        count = f == 6 ? 120000 : 40 * f
        for (i = 0; i < count; i++) {
            x = (x * 1103515245 + 12345) % 2147483648
            printf "%s%s", words[int(x / 65536) % n + 1], (i % 13 == 12 ? "\n" : " ") > file
        }
        close(file)
        print file > (dir "/in.lst")
    }
}'
for threads in 1 3; do
    (cd "$corpus" && GRAVLINDER_THREADS=$threads "$binary" -q in.lst "out$threads.txt" \
        >"out$threads.console" 2>&1)
    rc=$?
    [ "$rc" -eq 0 ] || fail "GRAVLINDER_THREADS=$threads exits $rc: $(cat "$corpus/out$threads.console")"
done
[ -s "$corpus/out1.txt" ] || fail "the one-thread run wrote no phrases"
cmp -s "$corpus/out1.txt" "$corpus/out3.txt" ||
    fail "GRAVLINDER_THREADS=3 gives another word list than GRAVLINDER_THREADS=1"

# -V prints the line the documents give, with the project's version.
version=$(sed -nE 's/^project\(gravlinder VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' \
    "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
grep -qF '`gravlinder X.Y.Z`' <<<"$readme_text" || fail "README.md gives no version line"
grep -qF '"gravlinder X.Y.Z"' <<<"$manual_text" || fail "the manual gives no version line"
out=$("$binary" -V 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "-V exits $rc, not 0"
[ "$out" = "gravlinder $version" ] || fail "-V prints '$out', not 'gravlinder $version'"

[ "$status" -eq 0 ] && echo "ok: the documents' statements hold for $binary"
exit "$status"
