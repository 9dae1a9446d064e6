#!/usr/bin/env bash
# The speed goals side by side in one run: for each file list, page cache warm, the median of N
# runs of `cat` of the files, `LC_ALL=C wc -w` over the same bytes, the reference programs fastset
# and fastset_mt (when they are there) and the scan alone (grav_scan_only), timed by hyperfine,
# and whole gravlinder runs of methods X and Y with sort D and of method Z, each with the
# BufferSize its own earlier run advised, split into phases; then the ratios the goals name and
# the memory of X and Y beside their arena.
#
# Usage: bench/speed_bench.sh [BUILD_DIR] [WORK_DIR]
#   BUILD_DIR  Release build with benchmarks (default build/bench; configured and built here)
#   WORK_DIR   generated corpus, run directories, word lists and advice.json, the BufferSizes
#              found so far (default $TMPDIR/grav_speed_bench, or /tmp/...; about 12 GB with the 1 GB
#              corpus)
# Environment:
#   GRAV_SPEED_RUNS    runs per tool and list, the median is shown (default 3)
#   GRAV_SPEED_LISTS   lists to time, among "small" (35 MB real), "large" (102 MB real) and
#                      "gen" (generated; default "large gen")
#   GRAV_SPEED_CORPUS  directory of the real corpora small.lst and large.lst, made there by
#                      bench/make_corpus.sh (default build/corpus)
#   GRAV_SPEED_GEN_MB  size of the generated corpus in MB (default 1024), written by
#                      bench/gen_corpus.py --stock-ratio 1.0 into WORK_DIR/genMB
#   GRAV_FASTSET       the reference program (default ../shared/bench/fastset beside the
#                      repository; left out with a note when it is not there, or when empty)
#   GRAV_FASTSET_MT    its multi-threaded form (default ../shared/bench/fastset_mt, likewise)
#   GRAV_SPEED_KEEP=1  keeps the run directories and word lists
# A list's first use calibrates: a run of each method from an estimate (repeated bigger while its
# pool fills), whose log advises the BufferSize the timed runs use. Delete WORK_DIR/advice.json
# to calibrate again. Exit status 1 when a word list differs from the reference.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/bench/bench_lib.sh"
BUILD=${1:-$ROOT/build/bench}
WORK=${2:-${TMPDIR:-/tmp}/grav_speed_bench}
RUNS=${GRAV_SPEED_RUNS:-3}
LISTS=${GRAV_SPEED_LISTS:-"large gen"}
CORPUS=${GRAV_SPEED_CORPUS:-$ROOT/build/corpus}
GEN_MB=${GRAV_SPEED_GEN_MB:-1024}
FASTSET=$(reference_program fastset ${GRAV_FASTSET+"$GRAV_FASTSET"})
FASTSET_MT=$(reference_program fastset_mt ${GRAV_FASTSET_MT+"$GRAV_FASTSET_MT"})
STOCK_RATIO=1.0

start=$(date +%s)
need_hyperfine
configure_bench_tree "$BUILD"
ninja -C "$BUILD" -j4 gravlinder grav_scan_only >/dev/null
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
CORPUS=$(realpath -m "$CORPUS")

lists=()
for name in $LISTS; do
    case $name in
        small | large)
            # Builds the corpus on first use; afterwards it only prints the sizes.
            [ -n "${corpus_checked:-}" ] || bash "$ROOT/bench/make_corpus.sh" "$CORPUS"
            corpus_checked=1
            lists+=("$name=$CORPUS/$name.lst")
            ;;
        gen)
            gen="$WORK/gen$GEN_MB"
            # Made again when its size, its mix or the generator changed.
            stamp="$GEN_MB $STOCK_RATIO $(md5sum < "$ROOT/bench/gen_corpus.py")"
            if [ ! -f "$gen/corpus.lst" ] || [ "$(cat "$gen/.stamp" 2>/dev/null)" != "$stamp" ]; then
                echo "generating $GEN_MB MB of text into $gen"
                rm -rf "$gen"
                python3 "$ROOT/bench/gen_corpus.py" --mb "$GEN_MB" --out "$gen" --jobs 4 \
                    --stock-ratio "$STOCK_RATIO" >/dev/null
                echo "$stamp" > "$gen/.stamp"
            fi
            lists+=("gen$GEN_MB=$gen/corpus.lst")
            ;;
        *)
            echo "GRAV_SPEED_LISTS: unknown list '$name' (small, large, gen)" >&2
            exit 2
            ;;
    esac
done

options=()
[ "${GRAV_SPEED_KEEP:-0}" = 1 ] && options+=(--keep)
[ -z "$FASTSET" ] || options+=(--fastset "$FASTSET")
[ -z "$FASTSET_MT" ] || options+=(--fastset-mt "$FASTSET_MT")
status=0
python3 "$ROOT/bench/speed_bench.py" compare --build "$BUILD" --work "$WORK" --runs "$RUNS" \
    "${options[@]}" "${lists[@]}" || status=$?
echo "whole benchmark: $(( $(date +%s) - start )) s"
exit "$status"
