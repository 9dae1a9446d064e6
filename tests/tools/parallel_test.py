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
leave no OutFile. A list changed between the plan and a shard fails the script with the shard's
message; the script holds the log for its whole run, as a run holds it; a failed merge still
appends the shards' records; a FIFO, a symlink and stdout as OutFile get the list through
gravlinder's rules; SIGINT stops the shards and leaves no OutFile. With --summary FILE the
script writes one JSON object of the merged run, with each shard's own summary under "shards",
on success and on failure, and refuses a FILE that is one of the run's files. Exits 77 (skipped)
when GNU parallel is not installed.
"""
import fcntl
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
failures = []
BINARY = None  # the gravlinder under test, for the wrappers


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


def run(command, cwd, env=None, timeout=None):
    """The finished command; one still running after `timeout` seconds is killed and shows as
    exit code -9 with what it printed."""
    try:
        return subprocess.run(command, cwd=cwd, capture_output=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as stuck:
        return subprocess.CompletedProcess(command, -9, stuck.stdout or b"", stuck.stderr or b"")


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
                          re.search(rb"second\(s\)\nMerge: [0-9]+\.[0-9]{2} seconds, [0-9,]+B/s"
                                    rb"\n\n$", text) is not None and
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
        # A shard measures its advice against its own share of the text: the share read and the
        # BufferSize to try are its own, the rest of the line the single run's.
        def advice_free(text):
            text = re.sub(rb"after [0-9]+% of the text", b"after N% of the text", text)
            return re.sub(rb"try BufferSize [0-9]+", b"try BufferSize M", text)
        check(advice_free(single.stderr) in advice_free(r.stderr),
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
        # One that waited for the lock instead would hang: it is stopped after a while.
        r = run([script, "-g", binary, "-n", "2", "in.lst", "lout.txt"], root, timeout=60)
    finally:
        os.rmdir(log)
    check(single.returncode == 1 and r.returncode == 1,
          "an unopenable log: exit 1 from both (%d, %d)" % (single.returncode, r.returncode))
    check(r.stdout == message_of(single.stdout) and r.stdout != b"",
          "an unopenable log: the run's message %r, not %r" % (message_of(single.stdout), r.stdout))
    check(not os.path.exists(os.path.join(root, "lout.txt")),
          "an unopenable log: no OutFile")


def wrapper(root, name, shard_step):
    """A gravlinder binary for -g that runs `shard_step` (bash, with $range and $out set) before
    each shard, then the real binary; every other call goes straight to it."""
    path = os.path.join(root, name)
    write(path, "\n".join([
        "#!/usr/bin/env bash",
        'if [ "$1" = --shard ]; then',
        '    range=$2 out=$4',
        shard_step,
        "fi",
        'exec %s "$@"' % BINARY,
        ""]))
    os.chmod(path, 0o755)
    return path


def test_list_changed_since_the_plan(script, root, corpus):
    """The shards check the list the plan was made for: a list changed in between (a name added
    before the second shard starts) fails the script with that shard's message and code."""
    names = [corpus.file("changed/s%d.txt" % i, corpus.text(300)) for i in range(4)]
    listed = "".join(n + "\n" for n in names)
    write(os.path.join(root, "in.lst"), listed)
    changer = wrapper(root, "changer.sh",
                      '    case $range in 0:*) ;; *) echo %s >>in.lst ;; esac' % names[0])
    fresh_log(root)
    r = run([script, "-g", changer, "-n", "2", "in.lst", "cout.txt"], root)
    check(r.returncode == 1, "changed list: exit 1 (got %d)" % r.returncode)
    check(r.stdout == b"Gravlinder: Can't open file in.lst \n",
          "changed list: the shard's message, not %r" % r.stdout)
    check(b"gravlinder: in.lst: changed since the plan\n" in r.stderr,
          "changed list: the shard's reason on stderr: %r" % r.stderr[-300:])
    check(not os.path.exists(os.path.join(root, "cout.txt")), "changed list: no OutFile")
    write(os.path.join(root, "in.lst"), listed)


def parent_of(pid):
    """The parent of process `pid`, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def is_locked(path):
    """Whether some process holds the exclusive flock of `path`."""
    try:
        with open(path, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
            return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def test_one_run_per_log(binary, script, root, corpus):
    """The script is refused, before it makes any file, while another run holds the log here; and
    while the script runs it holds the log, so that a run started here is refused, naming a
    process of the script."""
    names = [corpus.file("lock/s%d.txt" % i, corpus.text(300)) for i in range(4)]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    log = fresh_log(root)
    write(log, "another run's record\n")
    before = sorted(os.listdir(root))
    with open(log, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # One that waited for the lock instead would hang: it is stopped after a while.
        r = run([script, "-g", binary, "-n", "2", "in.lst", "lout.txt"], root, timeout=60)
    check(r.returncode == 1 and r.stdout == b"Gravlinder: Can't open file Gravlinder.LOG.\n",
          "log in use: the run's message and exit 1 (got %d, %r)" % (r.returncode, r.stdout))
    check(r.stderr == b"gravlinder: Gravlinder.LOG: in use by another run (process %d)\n" %
          os.getpid(), "log in use: the holder named on stderr: %r" % r.stderr)
    check(sorted(os.listdir(root)) == before and read(log) == b"another run's record\n",
          "log in use: no file made or changed")

    # The second shard waits for a file that the test makes once a run here has been refused.
    go = os.path.join(root, "lock.go")
    slow = wrapper(root, "slow.sh", "    case $range in 0:*) ;; *) while [ ! -e %s ]; do "
                   "sleep 0.05; done ;; esac" % go)
    log = fresh_log(root)
    job = subprocess.Popen([script, "-g", slow, "-n", "2", "in.lst", "lout.txt"], cwd=root,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(2000):
        time.sleep(0.05)
        if is_locked(log):
            break
    refused = run([binary, "in.lst", "other.txt"], root, timeout=60)
    found = re.search(rb"in use by another run \(process ([0-9]+)\)\n$", refused.stderr)
    holder = parent_of(int(found.group(1))) if found else None  # while the script runs
    write(go, "")
    out, errors = job.communicate(timeout=300)
    os.remove(go)
    check(job.returncode == 0, "script holding the log: it succeeds (%d): %r" % (
        job.returncode, errors[-300:]))
    check(found is not None and refused.stdout.endswith(
        b"Gravlinder: Can't open file Gravlinder.LOG.\n"),
          "script holding the log: a run here is refused (%r)" % refused.stderr)
    check(holder == job.pid, "script holding the log: the holder named is a process of the script")
    check(not os.path.exists(os.path.join(root, "other.txt")),
          "script holding the log: the refused run made no word list")
    text = read(log)
    check(text.count(b"Gravlinder report:\n") == 2 and b"gravlinder-parallel report:" in text,
          "script holding the log: the log has the shards' records and the summary only")


def test_failed_merge_keeps_the_records(script, root, corpus):
    """A merge that fails (a shard's list that cannot be read) still appends the shards'
    records to the log, as a failed shard does."""
    names = [corpus.file("merge/s%d.txt" % i, corpus.text(300)) for i in range(4)]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    # After the last shard's run, its word list becomes a directory, which sort cannot read.
    breaker = wrapper(root, "breaker.sh", "\n".join([
        "    case $range in 0:*) ;; *)",
        '        %s "$@" || exit' % BINARY,
        '        rm -f "$out" && mkdir "$out"; exit 0 ;;',
        "    esac"]))
    log = fresh_log(root)
    r = run([script, "-g", breaker, "-n", "2", "in.lst", "mout.txt"], root)
    broken = os.path.join("shard-2", "words.txt")
    check(r.returncode == 1 and re.search(
        rb"^Gravlinder: Can't read file /.*/%s \n$" % re.escape(broken.encode()), r.stdout) and
        re.search(rb"^gravlinder: /.*/%s: Is a directory\n" % re.escape(broken.encode()),
                  r.stderr, re.M) and b"merging the word lists (share 1 of 1" in r.stderr,
          "failed merge: exit 1 with gravlinder's message and reason (%d, %r, %r)" % (
              r.returncode, r.stdout[-200:], r.stderr[-300:]))
    text = read(log) if os.path.exists(log) else b""
    check(text.count(b"Gravlinder report:\n") == 2,
          "failed merge: the shards' two records are in the log (%d)" %
          text.count(b"Gravlinder report:\n"))
    check(not os.path.exists(os.path.join(root, "mout.txt")) and
          not [n for n in os.listdir(root) if ".merge." in n],
          "failed merge: no OutFile, no merge file")


def test_out_file_kinds(binary, script, root, corpus):
    """The merged list reaches OutFile only through gravlinder, so a FIFO, a symlink and the
    script's own stdout get it as a run gives them theirs: the FIFO is written, the link's target
    replaced, stdout carries exactly the list (the closing lines go to stderr). -j 1 gives the
    same list."""
    names = [corpus.file("kinds/s%d.txt" % i, corpus.text(400)) for i in range(5)]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    fresh_log(root)
    single = run([binary, "in.lst", "kinds.txt"], root)
    expected = read(os.path.join(root, "kinds.txt"))
    check(single.returncode == 0, "OutFile kinds: the single run exits 0")

    fifo = os.path.join(root, "kinds.fifo")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
    r = run([script, "-g", binary, "-n", "3", "in.lst", fifo], root, timeout=120)
    got = reader.communicate(timeout=60)[0]
    check(r.returncode == 0 and got == expected and
          os.path.stat.S_ISFIFO(os.stat(fifo).st_mode),
          "OutFile a FIFO: the list is written into it (%d, %r)" % (r.returncode, r.stderr[-300:]))
    os.remove(fifo)

    write(os.path.join(root, "target.txt"), "the old list\r\n")
    link = os.path.join(root, "link.txt")
    os.symlink("target.txt", link)
    r = run([script, "-g", binary, "-n", "2", "in.lst", "link.txt"], root)
    check(r.returncode == 0 and os.path.islink(link) and
          read(os.path.join(root, "target.txt")) == expected,
          "OutFile a symlink: its target gets the list, the link stays (%d, %r)" % (
              r.returncode, r.stderr[-300:]))

    for label, extra in [("piped", []), ("piped, -j 1", ["-j", "1"])]:
        r = run([script, "-g", binary, "-n", "4"] + extra + ["in.lst", "/dev/stdout"], root)
        check(r.returncode == 0 and r.stdout == expected and b"4 shards merged" in r.stderr,
              "OutFile /dev/stdout %s: stdout is exactly the list (%d, %d bytes, %r)" % (
                  label, r.returncode, len(r.stdout), r.stderr[-300:]))
    check(not [n for n in os.listdir(root) if ".gravlinder." in n or (
        ".shards." in n and n.split(".shards.")[0] in ("kinds.fifo", "link.txt", "stdout"))],
          "OutFile kinds: no work directory or staging file is left")


def is_running(pid):
    """Whether process `pid` exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def test_interrupt(binary, script, root, corpus):
    """SIGINT to the script's process group (Ctrl-C) while a shard runs stops the shards, ends
    the script with 'gravlinder-parallel: interrupted' and exit 130, and leaves no OutFile or merge
    file (the old OutFile as it was) and no work directory."""
    names = [corpus.file("stop/s%d.txt" % i, corpus.text(300)) for i in range(4)]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    write(os.path.join(root, "iout.txt"), "the old list\r\n")
    pids = os.path.join(root, "stop.pids")
    # The last shard notes its processes and sleeps in a child, far longer than the test.
    sleeper = wrapper(root, "sleeper.sh", "\n".join([
        "    case $range in 0:*) ;; *)",
        '        sleep 300 & echo "$$ $!" >%s.part && mv %s.part %s; wait; exit 1 ;;' % (
            pids, pids, pids),
        "    esac"]))
    work = tempfile.mkdtemp(dir=root, prefix="stopwork.")
    fresh_log(root)
    job = subprocess.Popen([script, "-g", sleeper, "-n", "2", "-w", work, "in.lst", "iout.txt"],
                           cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           start_new_session=True)
    for _ in range(600):
        if os.path.exists(pids):
            break
        time.sleep(0.05)
    shard_pids = [int(p) for p in open(pids).read().split()] if os.path.exists(pids) else []
    check(len(shard_pids) == 2, "interrupt: the last shard started")
    os.killpg(job.pid, signal.SIGINT)
    try:
        out, errors = job.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)
        out, errors = job.communicate()
    check(job.returncode == 130, "interrupt: exit 130 (got %d)" % job.returncode)
    check(errors.endswith(b"gravlinder-parallel: interrupted\n"),
          "interrupt: the message on stderr: %r" % errors[-200:])
    # They were sent their signal before the script ended; give them a moment to die.
    alive = shard_pids
    for _ in range(100):
        alive = [pid for pid in alive if is_running(pid)]
        if not alive:
            break
        time.sleep(0.05)
    for pid in alive:
        os.kill(pid, signal.SIGKILL)
    check(not alive, "interrupt: the shard's processes are stopped (%r alive)" % alive)
    check(read(os.path.join(root, "iout.txt")) == b"the old list\r\n",
          "interrupt: the old OutFile as it was")
    check(not [n for n in os.listdir(root) if ".merge." in n] and os.listdir(work) == [],
          "interrupt: no merge file and no work directory left")
    after = run([binary, "in.lst", "iout.txt"], root)
    check(after.returncode == 0, "interrupt: the log's lock is let go (a run goes ahead)")
    shutil.rmtree(work)
    os.remove(pids)


def test_summary(binary, script, root, corpus):
    """--summary FILE: the merged run's figures are the single run's, the shards' summaries are
    there as they wrote them; a failing shard's reason and advice are the script's; a FILE that is
    the list, OutFile or the log is refused before anything runs."""
    names = [corpus.file("summary/s%d.txt" % i, corpus.text(words))
             for i, words in enumerate([900, 300, 1200, 500, 700])]
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names))
    fresh_log(root)
    single = run([binary, "--summary", "single.json", "in.lst", "single.txt"], root)
    expected = json.loads(read(os.path.join(root, "single.json")))
    check(single.returncode == 0 and expected["phrases"] > 0, "summary: the single run's summary")
    for shards in [3, 1]:  # -n 1: the plain run here, the script's only shard
        case = "summary, -n %d" % shards
        fresh_log(root)
        args = ["-g", binary, "-n", str(shards), "--summary", "sum.json", "in.lst", "sout.txt"]
        r = run([script] + args, root)
        got = json.loads(read(os.path.join(root, "sum.json")))
        word_list = read(os.path.join(root, "sout.txt"))
        check(r.returncode == 0 and got["exit"] == 0 and got["reason"] is None and
              got["signal"] is None and got["arguments"] == args,
              "%s: exit 0, no reason, the script's arguments (%d, %r)" % (
                  case, r.returncode, r.stderr[-300:]))
        check(got["distinct"] == word_list.count(b"\n") == expected["distinct"],
              "%s: distinct is the word list's lines (%r)" % (case, got["distinct"]))
        ran = [s for s in got["shards"] if s is not None]
        check(len(got["shards"]) == len(ran) == shards and all(s["exit"] == 0 for s in ran),
              "%s: one summary of exit 0 for each shard: %r" % (
                  case, [s and s["exit"] for s in got["shards"]]))
        check(got["phrases"] == sum(s["phrases"] for s in ran) == expected["phrases"]
              and got["files"] == expected["files"] and got["bytes"] == expected["bytes"],
              "%s: the shards' phrases add up to the single run's %d (%r)" % (
                  case, expected["phrases"], got["phrases"]))
    check(got["log"] == {}, "summary, -n 1: no record of the script's own, log {}")

    full = corpus.file("summary/full.txt", pool_filler())
    write(os.path.join(root, "in.lst"), "".join(n + "\n" for n in names + [full]))
    r = run([script, "-g", binary, "-n", "2", "--summary=fsum.json", "in.lst", "fout.txt"], root)
    got = json.loads(read(os.path.join(root, "fsum.json")))
    failed = got["shards"][-1]
    check(r.returncode == 1 and got["exit"] == r.returncode and got["reason"] is not None and
          ("gravlinder: %s\n" % got["reason"]).encode() in r.stderr,
          "summary of a full pool: the script's exit code and the shard's reason (%r, %r)" % (
              got["exit"], got["reason"]))
    check(failed is not None and failed["exit"] == 1 and
          re.fullmatch(r"try BufferSize [0-9]+", failed["advice"] or "") is not None and
          got["advice"] == failed["advice"] and
          got["try_buffer_size"] == int(failed["advice"].split()[-1]) and
          failed["advice"].encode() in r.stderr,
          "summary of a full pool: the failing shard's advice (%r, %r)" % (
              failed and failed["advice"], got["advice"]))

    for taken in ["in.lst", "./fout.txt", os.path.join(root, "Gravlinder.LOG")]:
        before = {n: read(os.path.join(root, n)) for n in ["in.lst", "Gravlinder.LOG"]}
        r = run([script, "-g", binary, "-n", "2", "--summary", taken, "in.lst", "fout.txt"], root)
        check(r.returncode == 2 and r.stdout == b"" and
              b"gravlinder-parallel: the summary '%s' is also " % taken.encode() in r.stderr and
              before == {n: read(os.path.join(root, n)) for n in before} and
              not os.path.exists(os.path.join(root, "fout.txt")),
              "summary %s: refused with exit 2, nothing run or written (%d, %r)" % (
                  taken, r.returncode, r.stderr[-300:]))


def test_arguments(binary, script, root):
    for args, code, message in [
        (["in.lst"], 2, b"Usage: gravlinder-parallel"),
        (["a", "b", "c", "d", "e", "f"], 2, b"Usage: gravlinder-parallel"),
        (["--frobnicate", "in.lst", "out.txt"], 2, b"unknown option '--frobnicate'"),
        (["-j", "0", "in.lst", "out.txt"], 2, b"number of shards at once"),
        (["-j", "some", "in.lst", "out.txt"], 2, b"a positive whole number or auto"),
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
    global BINARY
    BINARY = binary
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
    test_list_changed_since_the_plan(script, root, corpus)
    test_one_run_per_log(binary, script, root, corpus)
    test_failed_merge_keeps_the_records(script, root, corpus)
    test_out_file_kinds(binary, script, root, corpus)
    test_interrupt(binary, script, root, corpus)
    test_summary(binary, script, root, corpus)
    test_arguments(binary, script, root)
    if failures:
        print("%d check(s) failed; files kept in %s" % (len(failures), root))
        return 1
    shutil.rmtree(root)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
