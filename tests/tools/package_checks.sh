# Checks shared by the install, package and lintian tests; sourced, not run.

# gzip_9n FILE: FILE is gzip data written with -9n: no file name and no time stamp in the header
# (so a rebuild gives the same bytes) and the "maximum compression" flag that -9 sets. Prints
# what is wrong and returns 1 otherwise.
gzip_9n() {
    local header id1 id2 method flags m1 m2 m3 m4 xfl
    header=$(od -An -tu1 -N10 -- "$1" | tr -s ' ' | sed 's/^ //')
    read -r id1 id2 method flags m1 m2 m3 m4 xfl _ <<<"$header"
    [ "$id1 $id2 $method" = "31 139 8" ] || { echo "not gzip data"; return 1; }
    [ $((flags & 8)) -eq 0 ] || { echo "the header keeps the file name (no -n)"; return 1; }
    [ "$m1$m2$m3$m4" = 0000 ] || { echo "the header keeps a time stamp (no -n)"; return 1; }
    [ "$xfl" = 2 ] || { echo "not compressed with -9"; return 1; }
}

# build_deb CPACK_COMMAND BUILD_DIR OUT_DIR: runs `cpack -G DEB` for BUILD_DIR into OUT_DIR under
# a umask of 077, so that the modes in the package cannot come from the packager's umask. Prints
# the path of the .deb; on failure prints cpack's output and returns 1.
build_deb() {
    local debs
    if ! (cd "$2" && umask 077 && "$1" -G DEB -B "$3") >"$3/cpack.log" 2>&1; then
        cat "$3/cpack.log"
        echo "FAILED: cpack -G DEB exits with an error"
        return 1
    fi
    debs=("$3"/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "FAILED: cpack made ${#debs[@]} .deb files, not one"
        return 1
    fi
    echo "${debs[0]}"
}
