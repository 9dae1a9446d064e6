#!/usr/bin/env bash
# `cmake --install` into a fresh prefix lays out the binary, the scale-out script and the manual
# page where users and man look for them.
# Usage: install_test.sh CMAKE_COMMAND BUILD_DIR SOURCE_DIR
set -u
cmake=$1
build=$2
source=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-install.XXXXXX")
status=0
fail() { echo "FAILED: $*"; status=1; }

if ! "$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    fail "cmake --install exits with an error"
fi
rm -f "$prefix.log"

for f in bin/gravlinder bin/gravlinder-parallel; do
    if [ ! -f "$prefix/$f" ] || [ ! -x "$prefix/$f" ]; then fail "$f is not installed as an executable"; fi
done
page=$prefix/share/man/man1/gravlinder.1
if [ ! -f "$page" ]; then
    fail "share/man/man1/gravlinder.1 is not installed"
elif ! cmp -s "$page" "$source/man/gravlinder.1"; then
    fail "the installed manual page differs from man/gravlinder.1"
fi

# The installed binary is the tool: a wrong argument count prints its usage and exits 1.
if [ -x "$prefix/bin/gravlinder" ]; then
    out=$(cd "$prefix" && ./bin/gravlinder 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "bin/gravlinder without arguments exits $rc, not 1"
    grep -q '^Usage: Gravlinder InFile OutFile \[BufferSize\] \[SortMethod\] \[TreeMethod\]$' \
        <<<"$out" || fail "bin/gravlinder without arguments prints no usage line"
    [ ! -e "$prefix/Gravlinder.LOG" ] || fail "a usage run creates a log"
fi

# man finds the page through the prefix's man directory.
if command -v man >/dev/null 2>&1 && [ -f "$page" ]; then
    MANWIDTH=80 man -M "$prefix/share/man" gravlinder 2>/dev/null </dev/null | grep -q 'distinct' ||
        fail "man -M PREFIX/share/man gravlinder does not show the page"
fi

if [ "$status" -eq 0 ]; then
    echo "ok: installed into $prefix"
    rm -rf "$prefix"
else
    echo "files kept in $prefix"
fi
exit "$status"
