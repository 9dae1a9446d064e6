#!/usr/bin/env python3
"""Black-box tests of scripts/gravlinder-parallel against one gravlinder run over the same list.

Usage: parallel_test.py GRAVLINDER_BINARY PARALLEL_SCRIPT

For every list of a table (CR LF lines, CR inside a name, empty lines, a last line without LF, a
255-byte name, relative and absolute names, spaces and UTF-8 in names, files of fewer than four
words, seams inside a sentence and at break characters), every method and several shard counts,
on one thread and on several, the script's word list must be the single run's byte for byte (for
method Z: the single run's list sorted in byte order), and its summary record must show the
single run's phrase and distinct counts. Where the single run fails (a 256-byte name, a missing
file, a pool that fills), the script must fail with the single run's message and exit code and
leave no OutFile. Exits 77 (skipped) when GNU parallel is not installed.
"""
import os
import random
import re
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


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def sorted_lines(word_list):
    """A CR LF word list with its lines in unsigned byte order."""
    return b"".join(line + b"\r\n" for line in sorted(word_list.split(b"\r\n")[:-1]))


def message_of(console):
    """What a failing gravlinder says last: its console from the last line that starts with
    'Gravlinder: ' on, progress lines (ended by CR) counted as lines."""
    lines = console.replace(b"\r", b"\n").split(b"\n")
    starts = [i for i, line in enumerate(lines) if line.startswith(b"Gravlinder: ")]
    if not starts:
        return b""
    return b"\n".join(lines[starts[-1]:]).rstrip(b"\n") + b"\n"


def word_count_line(log):
    """The last 'Word count: N of them M distinct' line of a log."""
    found = re.findall(rb"^Word count: [0-9,]+ of them [0-9,]+ distinct$", log, re.M)
    return found[-1] if found else b"(none)"


def grouped(n):
    return "{:,}".format(n).encode()


class Corpus:
    """Text files and file lists in `root`, the directory the runs start in."""

    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.vocabulary = ["the", "a", "of", "river", "stone", "quiet", "north", "winter", "bread",
                           "is", "and", "to", "lamp", "harbour", "sleeps", "under", "green", "we"]

    def text(self, words, end=" "):
        out = []
        for _ in range(words):
            out.append(self.rng.choice(self.vocabulary))
            roll = self.rng.random()
            out[-1] += "." if roll < 0.04 else "," if roll < 0.06 else "\n" if roll < 0.15 else ""
        return (" ".join(out) + end).replace("\n ", "\n")

    def file(self, name, text):
        write(os.path.join(self.root, name), text)
        return name


def make_lists(corpus):
    """(label, list bytes, listed names) for the table of lists."""
    rng = corpus.rng
    root = corpus.root
    lists = []

    # Line ends and names: CR LF, a CR inside a name (dropped), empty lines, a 255-byte name, an
    # absolute name, spaces and UTF-8, and a last line without LF.
    names = [corpus.file("big/a%d.txt" % i, corpus.text(rng.randint(2000, 6000))) for i in range(6)]
    long_name = "long/" + "n" * (255 - len("long/") - 4) + ".txt"
    assert len(long_name.encode()) == 255
    names.append(corpus.file(long_name, corpus.text(900)))
    names.append(corpus.file("with space é ü.txt", corpus.text(700, end="")))
    absolute = os.path.join(root, "abs", "b.txt")
    corpus.file("abs/b.txt", corpus.text(1500))
    names.append(absolute)
    names.append(corpus.file("big/last.txt", corpus.text(1200)))
    listed = b""
    for i, name in enumerate(names[:-1]):
        line = name.encode()
        if i == 1:
            line = line[:3] + b"\r" + line[3:]  # CR inside a name is ignored
        listed += line + (b"\r\n" if i % 2 else b"\n") + (b"\n\r\n" if i == 3 else b"")
    listed += names[-1].encode()  # the last line has no LF
    lists.append(("line ends and names", listed))

    # Files of fewer than four words, so the window runs through several files and every seam
    # lies inside a phrase; some end in a letter, some are empty.
    tiny = []
    for i in range(60):
        words = " ".join(rng.choice(corpus.vocabulary) for _ in range(rng.randint(0, 3)))
        tiny.append(corpus.file("tiny/t%02d.txt" % i, words + rng.choice(["", " ", "\n"])))
    lists.append(("tiny files", "".join(n + "\n" for n in tiny).encode()))

    # Seams inside sentences and at break characters: files that end or start with one, or
    # with a TAB, between longer files.
    seams = []
    for i in range(16):
        head = rng.choice(["", ", ", ". ", "\t", "; "])
        tail = rng.choice(["", ".", "!", "\t", " and", "\n"])
        seams.append(corpus.file("seam/s%02d.txt" % i,
                                 head + corpus.text(rng.randint(3, 400), end="") + tail))
    lists.append(("seams at breaks", "".join(n + "\r\n" for n in seams).encode()))
    return lists


def run(command, cwd, env=None):
    return subprocess.run(command, cwd=cwd, capture_output=True, env=env)


def fresh_log(root):
    path = os.path.join(root, "Gravlinder.LOG")
    if os.path.exists(path):
        os.remove(path)
    return path


def test_word_lists(binary, script, root, lists):
    # method label, gravlinder arguments, shard counts, thread counts
    methods = [
        ("X", [], [2, 3, 7], ["1", "4"]),
        ("Y", ["3000", "c", "y"], [2, 5], ["1", "4"]),
        ("Z", ["40000", "d", "z"], [3], ["1", "3"]),
    ]
    for label, listed in lists:
        write(os.path.join(root, "in.lst"), listed)
        for method, args, shard_counts, thread_counts in methods:
            for threads in thread_counts:
                env = dict(os.environ, GRAVLINDER_THREADS=threads)
                fresh_log(root)
                single = run([binary, "in.lst", "single.txt"] + args, root, env)
                if not check(single.returncode == 0, "%s %s: the single run exits 0" % (label, method)):
                    continue
                expected = read(os.path.join(root, "single.txt"))
                if method == "Z":
                    expected = sorted_lines(expected)
                    count = re.findall(rb"Word count: ([0-9,]+) of them", single.stdout)[-1]
                    count_line = b"Word count: %s of them %s distinct" % (
                        count, grouped(expected.count(b"\n")))
                else:
                    count_line = word_count_line(read(os.path.join(root, "Gravlinder.LOG")))
                for shards in shard_counts:
                    case = "%s, %s, -n %d, %s threads" % (label, method, shards, threads)
                    log = fresh_log(root)
                    r = run([script, "-g", binary, "-n", str(shards), "in.lst", "par.txt"] + args,
                            root, env)
                    if not check(r.returncode == 0, "%s: the script exits 0 (got %d): %s" % (
                            case, r.returncode, r.stderr.decode(errors="replace")[-400:])):
                        continue
                    check(read(os.path.join(root, "par.txt")) == expected,
                          "%s: the word list is the single run's" % case)
                    text = read(log)
                    records = text.count(b"Gravlinder report:\n")
                    summary = text[text.find(b"gravlinder-parallel report:\n"):]
                    check(records == min(shards, listed.count(b"\n") + 1) and
                          text.rstrip().endswith(b"second(s)") and
                          summary.startswith(b"gravlinder-parallel report:\n"),
                          "%s: the shards' records, then the summary (%d records)" % (case, records))
                    check(word_count_line(summary) == count_line,
                          "%s: the summary counts what the single run counts: %s, not %s" % (
                              case, count_line, word_count_line(summary)))
                    check(not [n for n in os.listdir(root) if ".merge." in n or ".shards." in n],
                          "%s: nothing of the merge is left beside OutFile" % case)


def mask_times(console):
    """A console with the figures of times and throughput blanked, which vary between runs."""
    return re.sub(rb"(performance: |: )[0-9,]+( ?[BW]/s| second\(s\))", rb"\1#\2", console)


def test_one_machine_is_a_plain_run(binary, script, root, lists):
    write(os.path.join(root, "in.lst"), lists[0][1])
    fresh_log(root)
    single = run([binary, "in.lst", "single.txt", "2000"], root)
    single_log = read(os.path.join(root, "Gravlinder.LOG"))
    fresh_log(root)
    r = run([script, "-g", binary, "in.lst", "par.txt", "2000"], root)
    check(r.returncode == single.returncode == 0, "one machine: the exit code of a plain run")
    check(mask_times(r.stdout) == mask_times(single.stdout),
          "one machine: the console of a plain run")
    check(read(os.path.join(root, "par.txt")) == read(os.path.join(root, "single.txt")),
          "one machine: the word list of a plain run")
    check(mask_times(read(os.path.join(root, "Gravlinder.LOG"))) == mask_times(single_log),
          "one machine: the log record of a plain run, and nothing else")


def pool_filler():
    """Text that overflows the pool of 't' and length 14 at BufferSize 1023."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    lines = []
    for i in range(25000):
        a, b, c, d = (letters[i // 26 ** k % 26] for k in range(4))
        lines.append("t%s%s %s%sa %sab x%s.\n" % (a, b, c, a, b, d))  # 3+3+3+2 letters: 14 bytes
    return "".join(lines)


def test_failures(binary, script, root, corpus):
    small = [corpus.file("fail/s%d.txt" % i, corpus.text(300)) for i in range(4)]
    corpus.file("fail/full.txt", pool_filler())
    cases = [
        # label, list, gravlinder arguments, shards
        ("a 256-byte name", small[:2] + ["fail/" + "m" * 251] + small[2:], [], 3),
        ("a missing file", small + ["fail/not-there.txt"], [], 2),
        ("a directory in the list", small[:1] + ["fail"] + small[1:], [], 2),
        ("a pool that fills in the last shard", small + ["fail/full.txt"], [], 2),
        ("a pool that fills in the first shard", ["fail/full.txt"] + small, ["y"], 3),
        ("the word list is a listed file", small, [], 2),
    ]
    for label, names, args, shards in cases:
        write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
        out = small[0] if "listed" in label else "fout.txt"
        before = read(os.path.join(root, out)) if os.path.exists(os.path.join(root, out)) else None
        fresh_log(root)
        single = run([binary, "in.lst", out] + args, root)
        single_out = os.path.exists(os.path.join(root, out)) and read(os.path.join(root, out))
        check(single.returncode != 0, "%s: the single run fails" % label)
        work = tempfile.mkdtemp(dir=root, prefix="work.")
        fresh_log(root)
        r = run([script, "-g", binary, "-n", str(shards), "-w", work, "in.lst", out] + args, root)
        check(r.returncode == single.returncode,
              "%s: the script's exit code is the single run's (%d, not %d)" %
              (label, single.returncode, r.returncode))
        check(r.stdout == message_of(single.stdout) and r.stdout != b"",
              "%s: the script says what the single run says last: %r, not %r" %
              (label, message_of(single.stdout), r.stdout))
        check(single.stderr in r.stderr,
              "%s: the single run's reason is on stderr: %r in %r" % (label, single.stderr,
                                                                      r.stderr))
        now = read(os.path.join(root, out)) if os.path.exists(os.path.join(root, out)) else None
        check(now == before and (before is not None or single_out is False),
              "%s: OutFile is left as it was" % label)
        check(not [n for n in os.listdir(root) if ".merge." in n],
              "%s: no half-merged list is left" % label)
        shutil.rmtree(work)


def test_log_that_cannot_be_opened(binary, script, root, corpus):
    """A log here that cannot be opened stops the script before any shard, as it stops a run."""
    names = [corpus.file("nolog/s%d.txt" % i, corpus.text(200)) for i in range(3)]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    log = fresh_log(root)
    os.mkdir(log)
    try:
        single = run([binary, "in.lst", "lout.txt"], root)
        r = run([script, "-g", binary, "-n", "2", "in.lst", "lout.txt"], root)
    finally:
        os.rmdir(log)
    check(single.returncode == 1 and r.returncode == 1,
          "an unopenable log: exit 1 from both (%d, %d)" % (single.returncode, r.returncode))
    check(r.stdout == message_of(single.stdout) and r.stdout != b"",
          "an unopenable log: the run's message %r, not %r" % (message_of(single.stdout), r.stdout))
    check(not os.path.exists(os.path.join(root, "lout.txt")),
          "an unopenable log: no OutFile")


def test_arguments(binary, script, root):
    for args, code, message in [
        (["in.lst"], 2, b"Usage: gravlinder-parallel"),
        (["a", "b", "c", "d", "e", "f"], 2, b"Usage: gravlinder-parallel"),
        (["--frobnicate", "in.lst", "out.txt"], 2, b"unknown option '--frobnicate'"),
        (["-j", "0", "in.lst", "out.txt"], 2, b"number of shards at once"),
        (["-n", "x", "in.lst", "out.txt"], 2, b"number of shards must"),
    ]:
        r = run([script, "-g", binary] + args, root)
        check(r.returncode == code and message in r.stderr,
              "%s: exit %d with a message (got %d: %r)" % (" ".join(args), code, r.returncode,
                                                          r.stderr[:200]))
    r = run([script, "--help"], root)
    check(r.returncode == 0 and r.stdout.startswith(b"Usage: gravlinder-parallel"), "--help")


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
    corpus = Corpus(root, random.Random(20240611))
    lists = make_lists(corpus)
    test_word_lists(binary, script, root, lists)
    test_one_machine_is_a_plain_run(binary, script, root, lists)
    test_failures(binary, script, root, corpus)
    test_log_that_cannot_be_opened(binary, script, root, corpus)
    test_arguments(binary, script, root)
    if failures:
        print("%d check(s) failed; files kept in %s" % (len(failures), root))
        return 1
    shutil.rmtree(root)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
