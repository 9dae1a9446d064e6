#!/usr/bin/env bash
# Times scripts/gravlinder-parallel against a plain gravlinder run, from start to word list, with
# the page cache warm and the rounds alternating, and reports medians:
#   * one machine, default shards (a plain run, so the ratio must stay within 1.1);
#   * -n 2 on two hosts made on this machine (two sshd on the loopback at high ports, with keys
#     made for the run in a temporary directory), and the merge's share of that time, the merge
#     timed again on the kept shard lists.
# Every word list is compared with the plain run's (method Z: sorted).
# Usage: bench/parallel_bench.sh GRAVLINDER LIST BUFFERSIZE [ROUNDS] [SORT TREE]
# Example: bench/parallel_bench.sh build/rel/gravlinder /tmp/gen1g/corpus.lst 24000 3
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

cat "$list" >/dev/null
"$grav" "$list" warm.txt "$kb" "${extra[@]}" >/dev/null  # page cache warm
plain=() oneMachine=() twoHosts=() merges=()
for ((r = 1; r <= rounds; r++)); do
    rm -f Gravlinder.LOG
    t0=$(now); "$grav" "$list" plain.txt "$kb" "${extra[@]}" >/dev/null; t1=$(now)
    plain+=("$(echo "$t1 - $t0" | bc)")
    t0=$(now); "$script" -g "$grav" "$list" one.txt "$kb" "${extra[@]}" >/dev/null; t1=$(now)
    oneMachine+=("$(echo "$t1 - $t0" | bc)")
    rm -rf kept && mkdir kept
    t0=$(now)
    "$script" -g "$grav" -k -w kept -S benchhost1 -S benchhost2 -n 2 "$list" two.txt "$kb" \
        "${extra[@]}" >/dev/null
    t1=$(now)
    twoHosts+=("$(echo "$t1 - $t0" | bc)")
    # The merge alone, again, on the kept shard lists.
    t0=$(now); LC_ALL=C sort -m -u -T kept -o merged.txt -- kept/*/shard-*/words.txt; t1=$(now)
    merges+=("$(echo "$t1 - $t0" | bc)")
    same plain.txt one.txt
    same plain.txt two.txt
    cmp -s two.txt merged.txt || { echo "the merge again differs" >&2; exit 1; }
done
p=$(printf '%s\n' "${plain[@]}" | median)
o=$(printf '%s\n' "${oneMachine[@]}" | median)
t=$(printf '%s\n' "${twoHosts[@]}" | median)
m=$(printf '%s\n' "${merges[@]}" | median)
printf 'plain gravlinder run:             %8.2f s (median of %d)\n' "$p" "$rounds"
printf 'script, one machine (default):    %8.2f s  ratio %.3f\n' "$o" "$(echo "$o / $p" | bc -l)"
printf 'script, -n 2 on 2 loopback hosts: %8.2f s  ratio %.3f\n' "$t" "$(echo "$t / $p" | bc -l)"
printf 'merge of the 2 shard lists:       %8.2f s  %.1f%% of the 2-host run\n' "$m" \
    "$(echo "100 * $m / $t" | bc -l)"
printf 'distinct phrases: %s\n' "$(wc -l <plain.txt)"
