#!/usr/bin/env bash
# The manual page formats without a single groff warning, and man renders it without complaint.
# Usage: man_lint_test.sh MANPAGE
set -u
page=$1
status=0

warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
    echo "FAILED: groff -man -ww -z reports:"
    echo "$warnings"
    status=1
fi

# man -l runs the preprocessors the page asks for and the pager's formatting; --warnings turns
# groff's warnings on for that path as well.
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
    echo "note: man is not installed; only groff was run"
fi

[ "$status" -eq 0 ] && echo "ok: $page lints clean"
exit "$status"
