#!/usr/bin/env bash
# `cpack -G DEB` builds a Debian package holding the binary, the scale-out script and the manual
# page under /usr.
# Usage: deb_test.sh CPACK_COMMAND BUILD_DIR
set -u
cpack=$1
build=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-deb.XXXXXX")
status=0
fail() { echo "FAILED: $*"; status=1; }

if ! (cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1); then
    cat "$out/cpack.log"
    fail "cpack -G DEB exits with an error"
fi
debs=("$out"/*.deb)
if [ ! -f "${debs[0]}" ]; then
    fail "cpack made no .deb"
else
    deb=${debs[0]}
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/gravlinder ./usr/bin/gravlinder-parallel ./usr/share/man/man1/gravlinder.1; do
        grep -q " $f\$" <<<"$contents" || fail "the package has no $f"
    done
    grep -q '^-rwxr-xr-x .* ./usr/bin/gravlinder$' <<<"$contents" ||
        fail "usr/bin/gravlinder is not executable in the package"
    [ "$(dpkg-deb -f "$deb" Package)" = gravlinder ] || fail "the package is not named gravlinder"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
    [ "$(dpkg-deb -f "$deb" Recommends)" = parallel ] || fail "the package does not recommend parallel"
fi

if [ "$status" -eq 0 ]; then
    echo "ok: $(basename "${debs[0]}")"
    rm -rf "$out"
else
    echo "files kept in $out"
fi
exit "$status"
