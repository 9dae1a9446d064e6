#!/usr/bin/env bash
# A Release configure compiles at -O2 by default, and a CMAKE_CXX_FLAGS_RELEASE the user gives,
# at the first configure or at a later one, replaces that default instead of being overwritten.
# The default configure also compiles with the hardening flags.
# Usage: release_flags_test.sh CMAKE_COMMAND SOURCE_DIR GENERATOR
set -u
cmake=$1
source=$2
generator=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/gravlinder-flags.XXXXXX")
status=0
fail() { echo "FAILED: $*"; status=1; }

# main_flags BUILD_DIR ARGS...: configures BUILD_DIR and prints the compile command of main.cpp.
main_flags() {
    local dir=$1
    shift
    if ! "$cmake" -S "$source" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
        -DGRAV_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$dir.log" 2>&1; then
        cat "$dir.log"
        return 1
    fi
    grep -E '"command": .*src/driver/main\.cpp' "$dir/compile_commands.json"
}

# has FLAGS WORD: WORD is one of the words of FLAGS.
has() { [[ " $1 " == *" $2 "* ]]; }

if flags=$(main_flags "$work/default"); then
    has "$flags" -O2 || fail "the default Release build does not compile at -O2: $flags"
    for f in -D_FORTIFY_SOURCE=2 -fPIE; do
        has "$flags" "$f" || fail "the default Release build lacks $f: $flags"
    done
    # The modules are static libraries of the executable: position-independent as executable
    # code (-fPIE), not as shared-library code (-fPIC, which keeps GCC from inlining them).
    scan=$(grep -E '"command": .*src/scan/[a-z_]+\.cpp' "$work/default/compile_commands.json" | head -n 1)
    has "$scan" -fPIE && ! has "$scan" -fPIC || fail "src/scan is not compiled -fPIE alone: $scan"
    # A later configure of the same tree with the user's value.
    if flags=$(main_flags "$work/default" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG"); then
        has "$flags" -O3 && ! has "$flags" -O2 ||
            fail "CMAKE_CXX_FLAGS_RELEASE given at a later configure is not used: $flags"
    else
        fail "the second configure fails"
    fi
else
    fail "the default configure fails"
fi

if flags=$(main_flags "$work/user" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"); then
    has "$flags" -O1 && ! has "$flags" -O2 ||
        fail "CMAKE_CXX_FLAGS_RELEASE given at the first configure is not used: $flags"
else
    fail "the configure with CMAKE_CXX_FLAGS_RELEASE fails"
fi

if [ "$status" -eq 0 ]; then
    echo "ok: Release flags follow the user"
    rm -rf "$work"
else
    echo "files kept in $work"
fi
exit "$status"
