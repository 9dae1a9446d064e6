#!/usr/bin/env bash
# `cpack -G DEB` builds a Debian package holding the binary (stripped and, unless the build
# turned it off, hardened), the scale-out script, both manual pages compressed, and the change
# log and copyright file Debian asks for, all owned by root with the usual modes.
# Usage: deb_test.sh CPACK_COMMAND BUILD_DIR PROJECT_VERSION HARDENING(ON|OFF) FORTIFY(ON|OFF)
set -u
cpack=$1
build=$2
version=$3
hardening=$4
fortify=$5
out=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-deb.XXXXXX")
status=0
fail() { echo "FAILED: $*"; status=1; }
# shellcheck source=tests/tools/package_checks.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/package_checks.sh"

doc=./usr/share/doc/gravlinder
man1=./usr/share/man/man1
if ! deb=$(build_deb "$cpack" "$build" "$out"); then
    echo "$deb"
    status=1
else
    contents=$(dpkg-deb -c "$deb")
    for f in ./usr/bin/gravlinder ./usr/bin/gravlinder-parallel "$man1/gravlinder.1.gz" \
        "$man1/gravlinder-parallel.1.gz" "$doc/copyright" "$doc/changelog.Debian.gz" \
        ./usr/share/lintian/overrides/gravlinder; do
        grep -q " $f\$" <<<"$contents" || fail "the package has no $f"
    done

    # Owner root:root everywhere; directories 0755, programs in usr/bin 0755, all else 0644.
    while read -r mode owner _ _ _ path _; do
        [ "$owner" = root/root ] || fail "$path is owned by $owner"
        case $mode:$path in
            d*) want=drwxr-xr-x ;;
            *:./usr/bin/*) want=-rwxr-xr-x ;;
            *) want=-rw-r--r-- ;;
        esac
        [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
    done <<<"$contents"

    [ "$(dpkg-deb -f "$deb" Package)" = gravlinder ] || fail "the package is not named gravlinder"
    # The version is the project's, followed by a Debian revision.
    pkg_version=$(dpkg-deb -f "$deb" Version)
    [[ $pkg_version == "$version"-[0-9]* ]] ||
        fail "the package version $pkg_version is not $version with a Debian revision"
    dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package does not depend on libc6"
    [ "$(dpkg-deb -f "$deb" Recommends)" = parallel ] || fail "the package does not recommend parallel"

    root=$out/root
    dpkg-deb -x "$deb" "$root"

    for f in "$man1/gravlinder.1.gz" "$man1/gravlinder-parallel.1.gz" "$doc/changelog.Debian.gz"; do
        [ -f "$root/$f" ] || continue
        why=$(gzip_9n "$root/$f") || fail "$f: $why"
    done

    # The change log's latest entry is this package's version, in Debian's changelog format.
    if [ -f "$root/$doc/changelog.Debian.gz" ]; then
        gzip -dc "$root/$doc/changelog.Debian.gz" >"$out/changelog"
        if command -v dpkg-parsechangelog >/dev/null 2>&1; then
            top=$(dpkg-parsechangelog -l "$out/changelog" -S Version 2>&1)
        else
            top=$(sed -n '1s/^gravlinder (\([^)]*\)) .*/\1/p' "$out/changelog")
        fi
        [ "$top" = "$pkg_version" ] ||
            fail "the change log's latest entry is '$top', the package is $pkg_version"
    fi

    # Machine-readable copyright: Apache-2.0 for every file, pointing at Debian's copy of the text.
    if [ -f "$root/$doc/copyright" ]; then
        c=$root/$doc/copyright
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' "$c" ||
            fail "copyright has no DEP-5 Format: line"
        grep -q '^Upstream-Name: gravlinder$' "$c" || fail "copyright has no Upstream-Name:"
        grep -A2 '^Files: \*$' "$c" | grep -q '^License: Apache-2.0$' ||
            fail "copyright does not license Files: * under Apache-2.0"
        grep -q '^Copyright: .*Gravlinder developers' "$c" || fail "copyright names no holder"
        grep -q '/usr/share/common-licenses/Apache-2.0' "$c" ||
            fail "copyright does not point at /usr/share/common-licenses/Apache-2.0"
    fi

    bin=$root/usr/bin/gravlinder
    if [ -f "$bin" ]; then
        # Stripped: no symbol table and no debugging sections left.
        sections=$(readelf -SW "$bin")
        ! grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections" || fail "usr/bin/gravlinder is not stripped"

        if [ "$hardening" = ON ]; then
            grep -q 'Type: *DYN' <<<"$(readelf -h "$bin")" || fail "usr/bin/gravlinder is not PIE"
            grep -q 'GNU_RELRO' <<<"$(readelf -lW "$bin")" || fail "usr/bin/gravlinder has no relro"
            grep -qE 'FLAGS.*\bNOW\b' <<<"$(readelf -dW "$bin")" || fail "usr/bin/gravlinder has no bindnow"
        fi
        if [ "$fortify" = ON ]; then
            grep -qE '__[a-z]+_chk\b' <<<"$(readelf --dyn-syms -W "$bin")" ||
                fail "usr/bin/gravlinder calls no fortified functions"
        fi

        # The packaged binary still is the tool.
        rc=0
        (cd "$out" && "$bin" >/dev/null 2>&1) || rc=$?
        [ "$rc" -eq 1 ] || fail "the packaged gravlinder without arguments exits $rc, not 1"
    fi
fi

if [ "$status" -eq 0 ]; then
    echo "ok: $(basename "$deb")"
    rm -rf "$out"
else
    echo "files kept in $out"
fi
exit "$status"
