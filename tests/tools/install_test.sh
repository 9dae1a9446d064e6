#!/usr/bin/env bash
# `cmake --install` into a fresh prefix lays out the binary, the scale-out script, the manual
# pages and the package documents where users, man and Debian look for them.
# Usage: install_test.sh CMAKE_COMMAND BUILD_DIR SOURCE_DIR
set -u
cmake=$1
build=$2
source=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-install.XXXXXX")
status=0
fail() { echo "FAILED: $*"; status=1; }

# shellcheck source=tests/tools/package_checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/package_checks.sh"

# Under a umask of 002 new directories and files would be group-writable: the install rules must
# set the modes themselves.
if ! (umask 002 && "$cmake" --install "$build" --prefix "$prefix") >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    fail "cmake --install exits with an error"
fi
rm -f "$prefix.log"

for f in bin/gravlinder bin/gravlinder-parallel; do
    if [ ! -f "$prefix/$f" ] || [ ! -x "$prefix/$f" ]; then fail "$f is not installed as an executable"; fi
done

# Compressed files: each is its source, compressed with -9n.
doc=share/doc/gravlinder
for pair in "share/man/man1/gravlinder.1.gz man/gravlinder.1" \
    "share/man/man1/gravlinder-parallel.1.gz man/gravlinder-parallel.1" \
    "$doc/changelog.Debian.gz packaging/changelog.Debian"; do
    read -r installed original <<<"$pair"
    if [ ! -f "$prefix/$installed" ]; then
        fail "$installed is not installed"
    elif ! gzip -dc -- "$prefix/$installed" | cmp -s - "$source/$original"; then
        fail "$installed does not decompress to $original"
    elif ! why=$(gzip_9n "$prefix/$installed"); then
        fail "$installed: $why"
    fi
done
[ ! -e "$prefix/share/man/man1/gravlinder.1" ] || fail "an uncompressed manual page is installed"
if [ ! -f "$prefix/$doc/copyright" ]; then
    fail "$doc/copyright is not installed"
elif ! cmp -s "$prefix/$doc/copyright" "$source/packaging/copyright"; then
    fail "the installed copyright file differs from packaging/copyright"
fi

# Directories and programs are 0755, every other file 0644.
wrong=$(find "$prefix" -mindepth 1 \( -type d ! -perm 0755 \) -o \( -type f -path "$prefix/bin/*" \
    ! -perm 0755 \) -o \( -type f ! -path "$prefix/bin/*" ! -perm 0644 \))
[ -z "$wrong" ] || fail "wrong modes: $(stat -c '%a %n' $wrong)"

# The installed binary is the tool: a wrong argument count prints its usage and exits 1.
if [ -x "$prefix/bin/gravlinder" ]; then
    out=$(cd "$prefix" && ./bin/gravlinder 2>&1)
    rc=$?
    [ "$rc" -eq 1 ] || fail "bin/gravlinder without arguments exits $rc, not 1"
    grep -q '^Usage: Gravlinder InFile OutFile \[BufferSize\] \[SortMethod\] \[TreeMethod\]$' \
        <<<"$out" || fail "bin/gravlinder without arguments prints no usage line"
    [ ! -e "$prefix/Gravlinder.LOG" ] || fail "a usage run creates a log"
fi

# man finds both compressed pages through the prefix's man directory.
if command -v man >/dev/null 2>&1; then
    for pair in "gravlinder distinct" "gravlinder-parallel shards"; do
        read -r name word <<<"$pair"
        MANWIDTH=80 man -M "$prefix/share/man" "$name" 2>/dev/null </dev/null | grep -q "$word" ||
            fail "man -M PREFIX/share/man $name does not show the page"
    done
fi

if [ "$status" -eq 0 ]; then
    echo "ok: installed into $prefix"
    rm -rf "$prefix"
else
    echo "files kept in $prefix"
fi
exit "$status"
