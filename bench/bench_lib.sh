# Sourced by the benchmark scripts: the tools they share. Expects ROOT, the repository root.

# hyperfine times whole commands for the scripts. Installed with apt-get when it is missing and
# this runs as root; otherwise the script stops and says what to install.
need_hyperfine() {
    command -v hyperfine >/dev/null && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "installing hyperfine" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends hyperfine \
            >/dev/null 2>&1 ||
            { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
                --no-install-recommends hyperfine >/dev/null; }
    fi
    command -v hyperfine >/dev/null && return 0
    echo "$(basename "$0"): needs hyperfine (Debian package hyperfine)" >&2
    exit 1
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
