#!/usr/bin/env bash
# lintian finds neither an error nor a warning in the package `cpack -G DEB` builds.
# Usage: lintian_test.sh CPACK_COMMAND BUILD_DIR
# Exits 77 (skipped) when lintian is not installed; CI installs it (apt-get install lintian).
set -u
cpack=$1
build=$2
if ! command -v lintian >/dev/null 2>&1; then
    echo "skipped: lintian is not installed (apt-get install lintian)"
    exit 77
fi
# shellcheck source=tests/tools/package_checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/package_checks.sh"
out=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-lintian.XXXXXX")
status=0

if ! deb=$(build_deb "$cpack" "$build" "$out"); then
    echo "$deb"
    status=1
else
    # Informational and pedantic tags are shown too, but only errors and warnings fail the test.
    # lintian's own complaint about running as root goes to standard error and is dropped.
    # Exit status 2 means lintian itself could not check the package.
    report=$(lintian --display-info --pedantic --show-overrides "$deb" 2>/dev/null)
    rc=$?
    [ -n "$report" ] && echo "$report"
    if [ "$rc" -gt 1 ]; then
        echo "FAILED: lintian could not check the package (exit $rc)"
        status=1
    fi
    if grep -qE '^[EW]: ' <<<"$report"; then
        echo "FAILED: lintian reports errors or warnings"
        status=1
    fi
fi

if [ "$status" -eq 0 ]; then
    echo "ok: lintian is clean on $(basename "$deb")"
    rm -rf "$out"
else
    echo "files kept in $out"
fi
exit "$status"
