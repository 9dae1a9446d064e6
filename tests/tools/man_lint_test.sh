#!/usr/bin/env bash
# A manual page formats without a single groff warning, passes mandoc's lint, and man renders it
# with the sections a reader looks for. Given the command the page describes, every option that
# the command's --help lists is documented in the page too.
# Usage: man_lint_test.sh MANPAGE [COMMAND]
# Exits 77 (skipped) when mandoc is missing and nothing else failed: CI installs it.
set -u
page=$1
command=${2:-}
status=0
skipped=0

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "FAILED: groff -man -ww -z reports:"
    echo "$warnings"
    status=1
fi

# mandoc -Tlint reports style as well as errors (dates that are not YYYY-MM-DD, lines too long,
# macros it cannot parse); a clean page prints nothing.
if command -v mandoc >/dev/null 2>&1; then
    lint=$(mandoc -Tlint "$page" 2>&1)
    if [ -n "$lint" ]; then
        echo "FAILED: mandoc -Tlint reports:"
        echo "$lint"
        status=1
    fi
else
    echo "note: mandoc is not installed (apt-get install mandoc); its lint was not run"
    skipped=1
fi

# man -l runs the preprocessors the page asks for and the pager's formatting; --warnings turns
# groff's warnings on for that path as well.
rendered=""
if command -v man >/dev/null 2>&1; then
    rendered=$(MANWIDTH=80 man --warnings -l "$page" 2>"${TMPDIR:-/tmp}/man-lint.$$" </dev/null)
    complaints=$(cat "${TMPDIR:-/tmp}/man-lint.$$")
    rm -f "${TMPDIR:-/tmp}/man-lint.$$"
    if [ -n "$complaints" ]; then
        echo "FAILED: man -l reports:"
        echo "$complaints"
        status=1
    fi
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
        if ! grep -q "^$section\$" <<<"$rendered"; then
            echo "FAILED: the rendered page has no $section section"
            status=1
        fi
    done
else
    echo "note: man is not installed; only groff and mandoc were run"
fi

# The page keeps up with the command: each option of its --help appears in the rendered page.
if [ -n "$command" ]; then
    help=$("$command" --help 2>&1)
    options=$(grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' <<<"$help" | grep -oE -- '--?[A-Za-z-]+' |
        sort -u)
    [ -n "$options" ] || { echo "FAILED: $command --help lists no options"; status=1; }
    text=${rendered:-$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)}
    # Rendered hyphens may be U+2010 and words may be split at line ends; compare plain text.
    text=$(sed -e 's/\xe2\x80\x90/-/g' <<<"$text")
    for option in $options; do
        grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z-]|\$)" <<<"$text" ||
            { echo "FAILED: $page does not document $option, which $command --help lists"; status=1; }
    done
fi

if [ "$status" -eq 0 ] && [ "$skipped" -eq 1 ]; then
    echo "skipped: $page passes groff and man, but mandoc was not run"
    exit 77
fi
[ "$status" -eq 0 ] && echo "ok: $page lints clean"
exit "$status"
