# Sourced by the benchmark scripts: the tools they share. Expects ROOT, the repository root.

# need_tool PACKAGE COMMAND: stops the benchmark, saying which package it needs, when COMMAND (a
# name on PATH or a path) is not there. Benchmarks install nothing: .ci/run installs their tools.
need_tool() {
    command -v "$2" >/dev/null && return 0
    echo "bench: needs $1 (installed by .ci/run)" >&2
    exit 1
}

# hyperfine times whole commands for the scripts.
need_hyperfine() { need_tool hyperfine hyperfine; }

# make_memory_cgroup BYTES: makes a memory cgroup with that limit below this shell's own (v1's
# memory controller, or cgroup v2) and prints its directory; a process joins it by writing its pid
# to DIR/cgroup.procs. Fails, printing nothing, where none can be made (it takes root or a
# delegated cgroup). remove_memory_cgroup DIR removes it once its processes have ended.
make_memory_cgroup() {
    local bytes=$1 own parent dir
    if [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
        own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
        dir="/sys/fs/cgroup/memory${own%/}/grav_bench_$$"
        mkdir "$dir" 2>/dev/null || return 1
        echo "$bytes" >"$dir/memory.limit_in_bytes" 2>/dev/null || { rmdir "$dir"; return 1; }
    elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
        own=$(sed -n 's/^0:://p' /proc/self/cgroup)
        parent="/sys/fs/cgroup${own%/}"
        grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null ||
            echo +memory >"$parent/cgroup.subtree_control" 2>/dev/null || return 1
        dir="$parent/grav_bench_$$"
        mkdir "$dir" 2>/dev/null || return 1
        echo "$bytes" >"$dir/memory.max" 2>/dev/null || { rmdir "$dir"; return 1; }
        echo 0 >"$dir/memory.swap.max" 2>/dev/null || true
    else
        return 1
    fi
    echo "$dir"
}
remove_memory_cgroup() {
    local attempt
    for attempt in $(seq 1 100); do
        rmdir "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "note: cgroup $1 left behind" >&2
}

# configure_bench_tree DIR: configures DIR as the benchmarks' Release tree (Ninja, -DGRAV_BENCH=ON,
# no tests), the one .ci/run builds; the scripts' default DIR is build/bench.
configure_bench_tree() {
    need_tool ninja-build ninja
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGRAV_BENCH=ON -DGRAV_TESTS=OFF \
        >/dev/null
}

# reference_program NAME VALUE: prints the program to time as NAME: VALUE when it is set (an
# empty VALUE leaves it out), else the yardstick of that name in ../shared/bench/ beside the
# repository. Prints nothing, and a note on stderr, when the program is not there.
reference_program() {
    local name=$1 path
    if [ -n "${2+set}" ]; then
        path=$2
    else
        path="$ROOT/../shared/bench/$name"
    fi
    if [ -z "$path" ]; then
        echo "note: $name left out (set empty)" >&2
    elif [ -x "$path" ]; then
        realpath "$path"
    else
        echo "note: no $name at $path: its rows and checks are left out" >&2
    fi
}
