#!/usr/bin/env python3
"""scripts/gravlinder-parallel over ssh on two hosts made on this machine, against one run.

Usage: parallel_ssh_test.py GRAVLINDER_BINARY PARALLEL_SCRIPT

Starts two sshd on the loopback at free high ports, with host and user keys made for the test in
a temporary directory, and reaches them through an ssh configuration of its own (GNU parallel
takes it from PARALLEL_SSH). Then the script runs with one shard on each host and must give the
word list of one run (methods X and Z), name both hosts in its summary, merge one share of the
ranges on each host, and fail with the host
named and no OutFile when a host cannot be reached or a shard fails. Exits 77 (skipped) when the
machine has no sshd, ssh or GNU parallel, or does not let a local sshd accept the test's login.
"""
import getpass
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import parallel_test
from parallel_test import SKIP, check, failures, read, wrapper  # what both tests use


def write(path, data, mode=0o644):
    with open(path, "w") as f:
        f.write(data)
    os.chmod(path, mode)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(sshd, keys, port):
    config = os.path.join(keys, "sshd_config.%d" % port)
    write(config, "\n".join([
        "Port %d" % port,
        "ListenAddress 127.0.0.1",
        "HostKey %s" % os.path.join(keys, "host_key"),
        "AuthorizedKeysFile %s" % os.path.join(keys, "authorized_keys"),
        "PidFile %s" % os.path.join(keys, "sshd.%d.pid" % port),
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "PubkeyAuthentication yes",
        "PermitRootLogin prohibit-password",
        "StrictModes no",
        "UsePAM no",
        "AllowUsers %s" % getpass.getuser(),
        "",
    ]))
    return subprocess.Popen([sshd, "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                            stderr=open(config + ".log", "w"))


def make_corpus(root, rng):
    vocabulary = ["the", "a", "of", "river", "stone", "quiet", "north", "winter", "bread", "is",
                  "and", "to", "lamp", "harbour", "sleeps", "under", "green", "old", "we", "ran"]
    names = []
    for i in range(9):
        words = [rng.choice(vocabulary) + rng.choice(["", "", "", "\n", ","])
                 for _ in range(rng.randint(1, 3) if i % 3 == 1 else rng.randint(200, 2000))]
        name = "corpus/t%02d.txt" % i
        os.makedirs(os.path.join(root, "corpus"), exist_ok=True)
        write(os.path.join(root, name), " ".join(words))
        names.append(name)
    write(os.path.join(root, "in.lst"), "".join(n + "\r\n" for n in names))


def sorted_lines(word_list):
    return b"".join(line + b"\r\n" for line in sorted(word_list.split(b"\r\n")[:-1]))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, script = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sshd = shutil.which("sshd") or next((p for p in ["/usr/sbin/sshd"] if os.path.exists(p)), None)
    tools = [sshd, shutil.which("ssh"), shutil.which("ssh-keygen"), shutil.which("parallel")]
    if None in tools:
        print("SKIPPED: needs sshd, ssh, ssh-keygen and GNU parallel (Debian: openssh-server, "
              "openssh-client, parallel)")
        return SKIP
    root = tempfile.mkdtemp(prefix="gravlinder-ssh-test.")
    keys = os.path.join(root, "keys")
    os.makedirs(keys, mode=0o700)
    for key in ["host_key", "user_key"]:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        os.path.join(keys, key)], check=True)
    shutil.copy(os.path.join(keys, "user_key.pub"), os.path.join(keys, "authorized_keys"))
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755)  # sshd's privilege separation directory
    ports = [free_port(), free_port()]
    daemons = [start_sshd(sshd, keys, port) for port in ports]
    host_key = read(os.path.join(keys, "host_key.pub")).decode().split()
    write(os.path.join(keys, "known_hosts"),
          "".join("[127.0.0.1]:%d %s %s\n" % (p, host_key[0], host_key[1]) for p in ports))
    config = os.path.join(keys, "ssh_config")
    dead = free_port()  # no sshd listens there
    write(config, "".join(
        "Host %s\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
        "  IdentitiesOnly yes\n  BatchMode yes\n  UserKnownHostsFile %s\n"
        "  StrictHostKeyChecking yes\n  ConnectTimeout 5\n" % (
            name, port, getpass.getuser(), os.path.join(keys, "user_key"),
            os.path.join(keys, "known_hosts"))
        for name, port in [("gravhost1", ports[0]), ("gravhost2", ports[1]),
                           ("gravdead", dead)]))
    env = dict(os.environ, PARALLEL_SSH="ssh -F %s" % config)
    try:
        ready = False
        for _ in range(50):
            probes = [subprocess.run(["ssh", "-F", config, h, "true"], capture_output=True)
                      for h in ["gravhost1", "gravhost2"]]
            if all(p.returncode == 0 for p in probes):
                ready = True
                break
            if any(d.poll() is not None for d in daemons):
                break
            time.sleep(0.2)
        if not ready:
            logs = "".join(open(f).read() for f in
                           [os.path.join(keys, n) for n in os.listdir(keys) if n.endswith(".log")])
            print("SKIPPED: this machine does not let a local sshd accept the test's login:\n" +
                  logs[-1500:])
            return SKIP
        run_checks(binary, script, root, env)
    finally:
        for d in daemons:
            if d.poll() is None:
                d.terminate()
                d.wait(10)
    if failures:
        print("%d check(s) failed; files kept in %s" % (len(failures), root))
        return 1
    shutil.rmtree(root)
    print("all checks passed")
    return 0


def run_checks(binary, script, root, env):
    caller = os.path.join(root, "caller")
    os.makedirs(caller)
    make_corpus(caller, random.Random(11))
    hosts = ["-S", "gravhost1", "-S", "gravhost2"]
    for label, args in [("X", []), ("Z", ["40000", "d", "z"])]:
        log = os.path.join(caller, "Gravlinder.LOG")
        single = subprocess.run([binary, "in.lst", "one.txt"] + args, cwd=caller,
                                capture_output=True)
        check(single.returncode == 0, "%s: the single run exits 0" % label)
        expected = read(os.path.join(caller, "one.txt"))
        if label == "Z":
            expected = sorted_lines(expected)
        os.remove(log)
        r = subprocess.run([script, "-g", binary, "-k"] + hosts + ["in.lst", "two.txt"] + args,
                           cwd=caller, capture_output=True, env=env)
        if not check(r.returncode == 0, "%s: the script exits 0 over ssh (got %d): %s" % (
                label, r.returncode, r.stderr.decode(errors="replace")[-600:])):
            continue
        check(read(os.path.join(caller, "two.txt")) == expected,
              "%s: two hosts give the word list of one run" % label)
        text = read(log).decode(errors="replace")
        check(text.count("Gravlinder report:\n") == 2 and "(login gravhost1)" in text and
              "(login gravhost2)" in text, "%s: two shard records and both hosts in the summary"
              % label)
        # The ranges were merged on the hosts: one share on each, counted and written there.
        work = [os.path.join(caller, n) for n in os.listdir(caller) if
                n.startswith("two.txt.shards.")]
        joblog = os.path.join(work[0], "merge.joblog") if len(work) == 1 else ""
        jobs = [line.split("\t") for line in read(joblog).decode().splitlines()[1:]] \
            if joblog and os.path.exists(joblog) else []
        check(sorted(job[1] for job in jobs) == ["gravhost1", "gravhost2"] and
              all(read(os.path.join(work[0], "merge-%d.exit-code" % k)) == b"0\n" and
                  read(os.path.join(work[0], "merge-%d.counts" % k)).endswith(b"\nend\n")
                  for k in (1, 2)),
              "%s: one share of the merge ran on each host (%s)" % (label, jobs))
        for path in work:
            shutil.rmtree(path)

    # A host that cannot be reached: the run fails naming it, and leaves no OutFile.
    r = subprocess.run([script, "-g", binary, "-S", "gravhost1", "-S", "gravdead", "in.lst",
                        "dead.txt"], cwd=caller, capture_output=True, env=env)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1 and "gravdead" in err,
          "an unreachable host fails the run with its name (got %d: %s)" % (r.returncode,
                                                                            err[-400:]))
    check(not os.path.exists(os.path.join(caller, "dead.txt")) and
          not [n for n in os.listdir(caller) if ".merge." in n],
          "an unreachable host leaves no OutFile and no half-merged one")

    # A merge that fails on the hosts (the second shard's list became a directory after its
    # run): the first share's message and reason, its host named, no OutFile, and no share left
    # waiting.
    parallel_test.BINARY = binary
    breaker = wrapper(caller, "breaker.sh", "\n".join([
        "    case $range in 0:*) ;; *)",
        '        %s "$@" || exit' % binary,
        '        rm -f "$out" && mkdir "$out"; exit 0 ;;',
        "    esac"]))
    r = subprocess.run([script, "-g", breaker] + hosts + ["in.lst", "broken.txt"], cwd=caller,
                       capture_output=True, env=env, timeout=120)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1 and r.stdout.startswith(b"Gravlinder: Can't read file /") and
          r.stdout.endswith(b"/words.txt \n") and ": Is a directory\n" in err and
          "merging the word lists (share 1 of 2 on " in err,
          "a merge that fails on the hosts names the list and the share (%d, %r, %s)" % (
              r.returncode, r.stdout, err[-400:]))
    check(not os.path.exists(os.path.join(caller, "broken.txt")),
          "a merge that fails on the hosts leaves no OutFile")

    # A shard that fails on its host: its message and exit code, its host named, no OutFile.
    letters = "abcdefghijklmnopqrstuvwxyz"
    with open(os.path.join(caller, "full.txt"), "w") as f:
        for i in range(25000):
            a, b, c, d = (letters[i // 26 ** k % 26] for k in range(4))
            f.write("t%s%s %s%sa %sab x%s.\n" % (a, b, c, a, b, d))
    with open(os.path.join(caller, "full.lst"), "w") as f:
        f.write("corpus/t00.txt\nfull.txt\n")
    single = subprocess.run([binary, "full.lst", "full-one.txt"], cwd=caller, capture_output=True)
    r = subprocess.run([script, "-g", binary] + hosts + ["full.lst", "full-two.txt"],
                       cwd=caller, capture_output=True, env=env)
    err = r.stderr.decode(errors="replace")
    message = single.stdout[single.stdout.rfind(b"Gravlinder: "):]
    check(single.returncode == 1 and r.returncode == 1 and r.stdout == message,
          "a shard whose pool fills fails the run with the single run's message and exit code "
          "(%d, %r)" % (r.returncode, r.stdout))
    check("gravhost" in err and "shard 2 of 2" in err, "the failing shard's host is named: " + err)
    check(not os.path.exists(os.path.join(caller, "full-two.txt")),
          "a failing shard leaves no OutFile")


if __name__ == "__main__":
    sys.exit(main())
