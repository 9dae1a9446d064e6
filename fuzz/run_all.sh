#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + ASan + UBSan) and runs each one for a bounded
# time from the seed corpus in fuzz/corpus/<target>/. Exits non-zero when a target does not build
# or reports any finding; the reproducer is kept in <build>/findings/.
#   fuzz/run_all.sh [seconds per target, default 30] [target ...]
# Environment: FUZZ_BUILD_DIR (default build/fuzz), CXX_FUZZ (default clang++, the distribution's
# clang; its libFuzzer and sanitizer runtime come with libclang-rt-dev on Debian).
set -euo pipefail

seconds=${1:-30}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
compiler=${CXX_FUZZ:-clang++}

# Per target: the longest input and the memory it may hold (method Z keeps a 1 GiB root table).
# fuzz_text_decoder's decoders may set aside a 128 MiB zstd window and a 64 MiB xz dictionary.
declare -A max_len=([fuzz_number_text]=16 [fuzz_phrase_scanner]=4096 [fuzz_file_list]=2048
    [fuzz_memory_forests]=2048 [fuzz_external_forest]=1024 [fuzz_word_list]=4096
    [fuzz_list_merge]=4096 [fuzz_text_decoder]=16384)
declare -A rss_mb=([fuzz_number_text]=2048 [fuzz_phrase_scanner]=2048 [fuzz_file_list]=2048
    [fuzz_memory_forests]=3072 [fuzz_external_forest]=4096 [fuzz_word_list]=2048
    [fuzz_list_merge]=2048 [fuzz_text_decoder]=2048)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(fuzz_number_text fuzz_phrase_scanner fuzz_file_list fuzz_memory_forests fuzz_external_forest
        fuzz_word_list fuzz_list_merge fuzz_text_decoder)
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
ninja -C "$build" -j4 "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/grav_fuzz_XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings"

failed=()
for target in "${targets[@]}"; do
    corpus="$scratch/corpus/$target"
    mkdir -p "$corpus" "$scratch/tmp/$target"
    echo "== $target: ${seconds}s"
    # The scratch corpus grows while fuzzing; the seeds in the repository stay as they are.
    if ! TMPDIR="$scratch/tmp/$target" "$build/$target" -max_total_time="$seconds" \
        -max_len="${max_len[$target]}" -rss_limit_mb="${rss_mb[$target]}" -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
        "$corpus" "$root/fuzz/corpus/$target" 2>"$scratch/$target.log"; then
        failed+=("$target")
        tail -n 60 "$scratch/$target.log"
    fi
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$scratch/$target.log" || true
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz findings in: ${failed[*]} (reproducers in $build/findings)"
    exit 1
fi
echo "all fuzz targets ran clean"
