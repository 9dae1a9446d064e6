#!/usr/bin/env python3
"""Black-box tests of scripts/gravlinder-parallel against single runs of the built gravlinder.

Usage: parallel_test.py GRAVLINDER_BINARY PARALLEL_SCRIPT

Every text file of the corpus begins and ends with three marker words found nowhere else, so a
phrase of the single run spans two files exactly when it holds an end marker of one and a start
marker of the next. The phrases that span the last file of one shard and the first file of the
next are the ones a sharded run cannot produce; every other line must be the same. Exits 77
(skipped) when GNU parallel is not installed.
"""
import glob
import os
import random
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)
    return condition


def lines_of(word_list):
    """The phrases of a CR LF word list, in file order."""
    check(word_list == b"" or word_list.endswith(b"\r\n"), "a word list ends with CR LF")
    return word_list.split(b"\r\n")[:-1]


def marker(file_index, kind, position):
    """A word that appears once in the corpus: 'zq', the file as two letters, kind, position."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    return "zq%s%s%s%s" % (letters[file_index // 26], letters[file_index % 26], kind, "abc"[position])


def make_corpus(root, rng):
    """Text files of varied sizes, each framed by its marker words."""
    vocabulary = ["the", "a", "of", "river", "stone", "quiet", "north", "winter", "bread", "is",
                  "and", "to", "lamp", "harbour", "sleeps", "under", "green", "old", "we", "ran"]
    os.makedirs(os.path.join(root, "corpus"))
    names = []
    for i in range(12):
        words = [marker(i, "s", j) for j in range(3)]
        for _ in range(rng.randint(150, 3000)):
            words.append(rng.choice(vocabulary))
            roll = rng.random()
            if roll < 0.04:
                words[-1] += "."
            elif roll < 0.07:
                words[-1] += ","
            elif roll < 0.15:
                words[-1] += "\n"
        words += [marker(i, "e", j) for j in range(3)]
        text = " ".join(words).replace("\n ", "\n")
        text += "\n" if i % 3 else ""  # some files end with a letter
        name = "corpus/t%02d.txt" % i
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
        names.append(name)
    return names


def read(path):
    with open(path, "rb") as f:
        return f.read()


def single_run(binary, root, names, args):
    """One gravlinder run over all `names`, in a directory of its own; returns the word list."""
    d = tempfile.mkdtemp(dir=root, prefix="single.")
    with open(os.path.join(d, "all.lst"), "w") as f:
        f.write("".join(os.path.join(root, n) + "\n" for n in names))
    r = subprocess.run([binary, "all.lst", "out.txt"] + args, cwd=d, capture_output=True)
    check(r.returncode == 0, "single run %s exits 0 (got %d)" % (args, r.returncode))
    return read(os.path.join(d, "out.txt"))


def shard_plan(workdir, root, names):
    """Shard index of every listed file, from the shard lists the script left in `workdir`."""
    lists = sorted(glob.glob(os.path.join(workdir, "*.shards.*", "shard-*", "list.lst")))
    absolute = [os.path.join(root, n) for n in names]
    order, shard_of = [], {}
    for k, path in enumerate(lists):
        for line in read(path).decode().splitlines():
            order.append(line)
            shard_of[line] = k
    check(order == absolute, "the shard lists hold the listed files once each, in list order")
    return [shard_of.get(a, -1) for a in absolute], lists


def run_script(script, cwd, options, args):
    return subprocess.run([script] + options + args, cwd=cwd, capture_output=True)


def test_sharded_runs(binary, script, root):
    rng = random.Random(20240601)
    names = make_corpus(root, rng)
    # The list the parallel runs get: relative names, CR LF line ends, an empty line, and a last
    # line without LF, which gravlinder reads like any other (its file has phrases of its own).
    with open(os.path.join(root, "corpus", "last.txt"), "w") as f:
        f.write("zebras never appear anywhere else in this corpus\n")
    listed = b"".join(n.encode() + b"\r\n" + (b"\r\n" if i == 4 else b"") for i, n in enumerate(names))
    with open(os.path.join(root, "corpus.lst"), "wb") as f:
        f.write(listed + b"corpus/last.txt")
    names.append("corpus/last.txt")
    texts = [read(os.path.join(root, n)) for n in names]

    single = lines_of(single_run(binary, root, names, []))
    check(len(set(single)) == len(single), "a single run lists every phrase once")

    cases = [
        # label, script options, gravlinder arguments, default binary lookup
        ("X, 3 jobs", ["-j", "3"], [], False),
        ("Y, 5 shards on ':' via --sshlogin", ["-j", "2", "-n", "5", "-S", ":"], ["2000", "c", "y"],
         True),
        ("Z, 2 shards one after the other", ["-j", "1", "-n", "2"], ["z"], False),
    ]
    for label, options, args, lookup in cases:
        work = tempfile.mkdtemp(dir=root, prefix="work.")
        if lookup:
            # Installed layout: the script finds the gravlinder that sits beside it.
            bindir = tempfile.mkdtemp(dir=root, prefix="bin.")
            shutil.copy(script, os.path.join(bindir, "gravlinder-parallel"))
            os.symlink(binary, os.path.join(bindir, "gravlinder"))
            command, extra = os.path.join(bindir, "gravlinder-parallel"), []
        else:
            command, extra = script, ["-g", binary]
        if os.path.exists(os.path.join(root, "Gravlinder.LOG")):
            os.remove(os.path.join(root, "Gravlinder.LOG"))
        r = run_script(command, root, options + extra + ["-k", "-w", work],
                       ["corpus.lst", "merged.txt"] + args)
        if not check(r.returncode == 0, "%s: the script exits 0 (got %d): %s" %
                     (label, r.returncode, r.stderr.decode(errors="replace"))):
            continue
        plan, lists = shard_plan(work, root, names)
        shard_count = len(lists)
        expected_shards = int(options[options.index("-n") + 1]) if "-n" in options else 3
        check(shard_count == expected_shards, "%s: %d shards made" % (label, expected_shards))

        # Shards are balanced by bytes: none exceeds its share by more than one file.
        sizes = [len(read(os.path.join(root, n))) for n in names]
        for k in range(shard_count):
            got = sum(size for size, p in zip(sizes, plan) if p == k)
            check(got <= sum(sizes) / shard_count + max(sizes),
                  "%s: shard %d holds %d bytes, about its share" % (label, k + 1, got))

        # Phrases across a shard boundary: an end marker of the shard's last file and a start
        # marker of the next shard's first file.
        boundary = set()
        for f in range(1, len(names)):
            if plan[f] != plan[f - 1]:
                ends = {marker(f - 1, "e", j).encode() for j in range(3)}
                starts = {marker(f, "s", j).encode() for j in range(3)}
                boundary |= {p for p in single if set(p.split(b"_")) & ends
                             and set(p.split(b"_")) & starts}
        check(len(boundary) > 0, "%s: the corpus has boundary phrases to lose" % label)
        expected = b"".join(p + b"\r\n" for p in single if p not in boundary)
        check(read(os.path.join(root, "merged.txt")) == expected,
              "%s: the merged list is the single run's list without its boundary phrases" % label)

        log = read(os.path.join(root, "Gravlinder.LOG")).decode()
        check(log.count("Gravlinder report:\n") == shard_count,
              "%s: one log record per shard gathered in Gravlinder.LOG" % label)
        if "z" not in args:  # method Z records carry no file list line
            check(all(("Input File with a list of TEXTual Files: %s\n" % l) in log for l in lists),
                  "%s: every shard's record names its shard list" % label)
        shutil.rmtree(work)

    # Without -k the shard directories are removed after a successful run.
    work = tempfile.mkdtemp(dir=root, prefix="work.")
    r = run_script(script, root, ["-j", "2", "-g", binary, "-w", work], ["corpus.lst", "m2.txt"])
    check(r.returncode == 0 and os.listdir(work) == [],
          "without --keep the shard directories are removed")


def pool_filler(path):
    """One shard's worth of text that overflows the pools of 't' and length 14 at BufferSize 1023."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    lines = []
    for i in range(25000):
        a, b, c, d = (letters[i // 26 ** k % 26] for k in range(4))
        lines.append("t%s%s %s%sa %sab x%s.\n" % (a, b, c, a, b, d))  # 3+3+3+2 letters: 14 bytes
    with open(path, "w") as f:
        f.write("".join(lines))


def test_failures(binary, script, root):
    d = os.path.join(root, "failures")
    os.makedirs(d)
    with open(os.path.join(d, "small.txt"), "w") as f:
        f.write("a quiet river runs under the old stone bridge\n")
    pool_filler(os.path.join(d, "full.txt"))
    with open(os.path.join(d, "ok.lst"), "w") as f:
        f.write("small.txt\nfull.txt\n")
    with open(os.path.join(d, "missing.lst"), "w") as f:
        f.write("small.txt\nnot-there.txt\n")
    with open(os.path.join(d, "merged.txt"), "w") as f:
        f.write("left from before\n")

    # A shard that fails: its message, a non-zero exit, the old OutFile untouched, work kept.
    work = tempfile.mkdtemp(dir=d, prefix="work.")
    r = run_script(script, d, ["-j", "2", "-g", binary, "-w", work], ["ok.lst", "merged.txt"])
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1, "a failing shard makes the script exit 1 (got %d)" % r.returncode)
    check("shard 2 of 2 failed: gravlinder exited with code 1: Gravlinder: Failure! Increment "
          "'Memory for each Letter' parameter(third one)!" in err,
          "the failing shard is named with its exit code and message: " + err)
    check(read(os.path.join(d, "merged.txt")) == b"left from before\n",
          "OutFile is not touched when a shard fails")
    check(len(os.listdir(work)) == 1 and "shard directories kept in" in err,
          "the shard directories are kept for inspection")
    check("Gravlinder: Failure! Increment" in read(os.path.join(d, "Gravlinder.LOG")).decode(),
          "the failing shard's log record is gathered too")

    # Problems found before anything runs: exit 2, a message, nothing left behind.
    work = tempfile.mkdtemp(dir=d, prefix="work.")
    for args, message in [
        (["missing.lst", "out.txt"], "not-there.txt"),
        (["ok.lst"], "Usage: gravlinder-parallel"),
        (["ok.lst", "out.txt", "1", "2", "3", "4"], "Usage: gravlinder-parallel"),
        (["--frobnicate", "ok.lst", "out.txt"], "unknown option '--frobnicate'"),
        (["-j", "0", "ok.lst", "out.txt"], "number of jobs"),
        (["nothing.lst", "out.txt"], "cannot read the file list 'nothing.lst'"),
    ]:
        r = run_script(script, d, ["-g", binary, "-w", work], args)
        err = r.stderr.decode(errors="replace")
        check(r.returncode == 2 and message in err,
              "%s: exit 2 with a message naming the problem (got %d: %s)" %
              (" ".join(args), r.returncode, err.strip()[:200]))
        check(os.listdir(work) == [] and not os.path.exists(os.path.join(d, "out.txt")),
              "%s: nothing is left behind" % " ".join(args))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, script = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    version = subprocess.run(["parallel", "--version"], capture_output=True, text=True) \
        if shutil.which("parallel") else None
    if version is None or not version.stdout.startswith("GNU parallel"):
        print("SKIPPED: GNU parallel is not installed (Debian: apt-get install parallel)")
        return SKIP
    root = tempfile.mkdtemp(prefix="gravlinder-parallel-test.")
    test_sharded_runs(binary, script, root)
    test_failures(binary, script, root)
    if failures:
        print("%d check(s) failed; files kept in %s" % (len(failures), root))
        return 1
    shutil.rmtree(root)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
