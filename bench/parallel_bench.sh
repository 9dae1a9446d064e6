#!/usr/bin/env bash
# Times scripts/gravlinder-parallel against a plain gravlinder run, from start to word list, with
# the page cache warm and the cases taking turns each round, and reports medians:
#   one    -n SHARDS on this machine, one shard after the other (-j 1);
#   auto   the same with -j auto (the first shard alone, then as many at once as memory holds);
#   hosts  -n 2 on two hosts made on this machine (two sshd on the loopback at high ports, with
#          keys made for the run in a temporary directory), the ranges merged on both.
# For every script run, the merge's own seconds (the summary record's "Merge:" line) and their
# share of the run. Every word list is compared with the plain run's (method Z: sorted), then
# removed, so the disk holds one list beside the plain one.
# Usage: bench/parallel_bench.sh GRAVLINDER LIST BUFFERSIZE [ROUNDS] [SORT TREE]
#   GRAV_BENCH_PLAIN_KB  the plain run's BufferSize (default BUFFERSIZE, the shards')
#   GRAV_BENCH_SHARDS    shards of the one-machine cases (default 4)
#   GRAV_BENCH_CASES     which cases, of "one auto hosts" (default all three)
# Example: GRAV_BENCH_PLAIN_KB=87000 bench/parallel_bench.sh build/rel/gravlinder \
#   /tmp/corpus-scale/markov4096.lst 24000 3
set -euo pipefail
grav=$(realpath "$1")
list=$(realpath "$2")
kb=$3
rounds=${4:-3}
extra=("${@:5}")
script=$(realpath "$(dirname "$0")/../scripts/gravlinder-parallel")
work=$(mktemp -d "${TMPDIR:-/tmp}/parallel-bench.XXXXXX")
cd "$work"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
same() {  # same EXPECTED GOT: method Z lists are compared sorted
    if [ "${extra[1]:-}" = z ] || [ "${extra[1]:-}" = Z ]; then
        cmp -s <(LC_ALL=C sort "$1") "$2"
    else
        cmp -s "$1" "$2"
    fi || { echo "word lists differ: $1 $2" >&2; exit 1; }
}

# Two loopback hosts.
keys=$work/keys
mkdir -m 700 "$keys"
ssh-keygen -q -t ed25519 -N '' -f "$keys/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$keys/user_key"
cp "$keys/user_key.pub" "$keys/authorized_keys"
[ "$(id -u)" != 0 ] || mkdir -p /run/sshd
pids=()
: >"$keys/known_hosts"
: >"$keys/ssh_config"
for h in 1 2; do
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $keys/host_key" \
        "AuthorizedKeysFile $keys/authorized_keys" "PidFile $keys/sshd.$h.pid" \
        "PasswordAuthentication no" "PermitRootLogin prohibit-password" "StrictModes no" \
        "UsePAM no" >"$keys/sshd_config.$h"
    /usr/sbin/sshd -D -e -f "$keys/sshd_config.$h" 2>"$keys/sshd.$h.log" &
    pids+=($!)
    echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$keys/host_key.pub")" >>"$keys/known_hosts"
    printf '%s\n' "Host benchhost$h" "  HostName 127.0.0.1" "  Port $port" "  User $(id -un)" \
        "  IdentityFile $keys/user_key" "  IdentitiesOnly yes" "  BatchMode yes" \
        "  UserKnownHostsFile $keys/known_hosts" >>"$keys/ssh_config"
done
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
export PARALLEL_SSH="ssh -F $keys/ssh_config"
for _ in $(seq 50); do
    ssh -F "$keys/ssh_config" benchhost1 true 2>/dev/null && ssh -F "$keys/ssh_config" benchhost2 true 2>/dev/null && break
    sleep 0.2
done

plainKb=${GRAV_BENCH_PLAIN_KB:-$kb}
shards=${GRAV_BENCH_SHARDS:-4}
cases=${GRAV_BENCH_CASES:-one auto hosts}
cat "$list" >/dev/null
"$grav" "$list" plain.txt "$plainKb" "${extra[@]}" >/dev/null  # page cache warm
lastMerge() { sed -n 's/^Merge: \([0-9.]*\) seconds.*/\1/p' Gravlinder.LOG | tail -n 1; }
declare -A times merges
plain=()
for ((r = 1; r <= rounds; r++)); do
    rm -f Gravlinder.LOG plain.txt
    t0=$(now); "$grav" "$list" plain.txt "$plainKb" "${extra[@]}" >/dev/null; t1=$(now)
    plain+=("$(echo "$t1 - $t0" | bc)")
    for c in $cases; do
        case $c in
            one) args=(-n "$shards" -j 1) ;;
            auto) args=(-n "$shards" -j auto) ;;
            hosts) args=(-S benchhost1 -S benchhost2 -n 2) ;;
            *) echo "unknown case $c" >&2; exit 2 ;;
        esac
        t0=$(now); "$script" -g "$grav" "${args[@]}" "$list" got.txt "$kb" "${extra[@]}" >/dev/null
        t1=$(now)
        times[$c]+="$(echo "$t1 - $t0" | bc) "
        merges[$c]+="$(lastMerge) "
        same plain.txt got.txt
        rm -f got.txt
    done
done
p=$(printf '%s\n' "${plain[@]}" | median)
printf 'plain gravlinder run (BufferSize %s): %8.2f s (median of %d: %s)\n' "$plainKb" "$p" \
    "$rounds" "${plain[*]}"
for c in $cases; do
    t=$(printf '%s\n' ${times[$c]} | median)
    m=$(printf '%s\n' ${merges[$c]} | median)
    printf '%-5s (BufferSize %s): %8.2f s  ratio %.3f to the plain run; merge %.2f s, %.1f%% of the run  (%s)\n' \
        "$c" "$kb" "$t" "$(echo "$t / $p" | bc -l)" "$m" "$(echo "100 * $m / $t" | bc -l)" \
        "${times[$c]% }"
done
printf 'distinct phrases: %s\n' "$(wc -l <plain.txt)"
