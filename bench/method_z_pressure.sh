#!/usr/bin/env bash
# Method Z when its swap file no longer fits in the memory the process may use.
#
# Usage: bench/method_z_pressure.sh BINARY LIST BUFFERSIZE LIMIT_MB [WORK_DIR] [TIMEOUT_S]
#   BINARY      a gravlinder binary (two may be compared by running the script once for each)
#   LIST        a file list; BUFFERSIZE the method Z BufferSize for it (its log advises one)
#   LIMIT_MB    the memory limit of the limited run: anonymous memory (method Z's root table
#               takes 512 MiB) and page cache together, so the swap file gets what is left
#   WORK_DIR    run directories (default $TMPDIR/grav_z_pressure, or /tmp/...)
#   TIMEOUT_S   the limited run is stopped after this many seconds (default 1200)
#
# Runs method Z twice in fresh directories: once without a limit, once in a memory cgroup of
# LIMIT_MB (cgroup v2 memory.max, or v1 memory.limit_in_bytes; needs root). Prints wall, user and
# sys seconds, peak RSS and the faults that read the disk for both runs, and checks that the
# limited run left the same word list, log and swap file, byte for byte.
set -euo pipefail

BINARY=$(realpath "$1")
LIST=$(realpath "$2")
KB=$3
LIMIT_MB=$4
WORK=$(realpath -m "${5:-${TMPDIR:-/tmp}/grav_z_pressure}")
TIMEOUT=${6:-1200}

# A fresh memory cgroup: under the v2 hierarchy, or under this process's own v1 memory cgroup.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    CG=/sys/fs/cgroup/grav_z_pressure_$$
    mkdir "$CG"
    echo $((LIMIT_MB * 1024 * 1024)) >"$CG/memory.max"
elif [ -d /sys/fs/cgroup/memory ]; then
    own=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
    CG=/sys/fs/cgroup/memory${own}/grav_z_pressure_$$
    mkdir "$CG"
    echo $((LIMIT_MB * 1024 * 1024)) >"$CG/memory.limit_in_bytes"
else
    echo "no memory cgroup here: the limited run needs one (and root)" >&2
    exit 2
fi
trap 'rmdir "$CG" 2>/dev/null || true' EXIT

# Reads the file list's files once, so that both runs find the text in the page cache.
tr '\n' '\0' <"$LIST" | xargs -0 cat >/dev/null

run() {  # run NAME [cgroup]
    local dir="$WORK/$1"
    rm -rf "$dir" && mkdir -p "$dir"
    (
        cd "$dir"
        [ -z "${2:-}" ] || echo "$BASHPID" >"$CG/cgroup.procs"
        exec timeout "$TIMEOUT" /usr/bin/time -o time.txt \
            -f "%e s wall, %U s user, %S s sys, peak RSS %M KB, %F faults that read the disk" \
            "$BINARY" "$LIST" out.txt "$KB" Z >console.txt
    ) || echo "$1: exit code $? (124: stopped after $TIMEOUT s)"
    echo "$1: $(cat "$dir/time.txt" 2>/dev/null | tail -1)"
}

run unlimited
run "limited_${LIMIT_MB}MB" cgroup
for name in out.txt Gravlinder.LOG Gravlinder_64bit.swp; do
    if cmp -s "$WORK/unlimited/$name" "$WORK/limited_${LIMIT_MB}MB/$name"; then
        echo "same $name"
    else
        echo "DIFFERENT $name"
        exit 1
    fi
done
