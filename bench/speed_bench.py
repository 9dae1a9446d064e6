#!/usr/bin/env python3
"""Times gravlinder phase by phase and sets it beside reference tools over the same file lists.

Usage:
  speed_bench.py phases BINARY RUN_DIR LIST BUFFERSIZE SORT METHOD
      one run in a fresh RUN_DIR: its phases, wall, user and sys seconds and peak RSS
  speed_bench.py whole-run BINARY WORK_DIR LIST BUFFERSIZE KEEP
      methods X and Y with sort D, one run each (bench/whole_run_bench.sh)
  speed_bench.py compare --build DIR --work DIR [--runs N] [--fastset PATH] [--fastset-mt PATH]
                         NAME=LIST...
      the side-by-side table of bench/speed_bench.sh; the reference commands are timed by
      hyperfine, gravlinder's runs here, phase by phase

The phases come from the console lines the tool flushes as it goes: set-up ends with the last
console bytes before the first "Size of Input TEXTual file" line (the allocations' " ... OK"),
scan + index with "Flushing unsorted words ..." (Z: "Flushing UNsorted words"), the flush with
"Time for making unsorted wordlist" (Z: with "Gravlinder: Done."), the report with "Deallocated
memory in MB", the read back with "Sorting(with", the sort with "Flushing sorted words ..." and
the rewrite with "Gravlinder: Done."; "exit" is what remains until the process is reaped. A phase
ends when the chunk holding its line arrives, so every figure is late by at most the pipe's delay.
At the end of the scan the arena's resident pages are sampled from /proc/PID/smaps.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

SCAN_START = b"Size of Input TEXTual file"
PHASES_XY = (("scan+index", b"Flushing unsorted words ...\n"),
             ("flush", b"Time for making unsorted wordlist"),
             ("report", b"Deallocated memory in MB"),
             ("read back", b"Sorting(with"),
             ("sort", b"\nFlushing sorted words ...\n"),
             ("rewrite", b"Gravlinder: Done.\n"))
PHASES_Z = (("scan+index", b"Flushing UNsorted words"),
            ("flush", b"Gravlinder: Done.\n"))
PHASE_COLUMNS = ("set-up", "scan+index", "flush", "report", "read back", "sort", "rewrite", "exit")
TAIL = 64  # bytes kept from the previous chunk so that a line split between two reads is found

# Bytes of swap file per B-tree node of method Z: one node per distinct phrase at most.
Z_NODE_BYTES = 88


class Run:
    """One finished process: exit code, seconds, peak RSS and, for gravlinder, its phases."""

    def __init__(self, code, wall, usage):
        self.code = code
        self.wall = wall
        self.user = usage.ru_utime
        self.sys = usage.ru_stime
        self.rss_mib = usage.ru_maxrss / 1024.0  # ru_maxrss is in KiB
        self.phases = {}
        self.memory = None  # sampled at the end of the scan
        self.cwd = None
        self.kb = None


def sample_memory(pid):
    """Resident memory of a live process, KiB: its whole RSS and the largest run of adjacent
    anonymous mappings (the arena: madvise may have split it into several), with how much of
    that run is resident and how much of it in huge pages."""
    result = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Rss:"):
                    result["rss"] = int(line.split()[1])
        regions = []  # [start, end, Size, Rss, AnonHugePages] of merged anonymous mappings
        current = None
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                fields = line.split()
                if re.match(r"^[0-9a-f]+-[0-9a-f]+$", fields[0]):
                    # A mapping's header: address range, mode, offset, device, inode, [path].
                    current = None
                    if len(fields) == 5 and fields[4] == "0":
                        start, end = (int(v, 16) for v in fields[0].split("-"))
                        if regions and regions[-1][1] == start:
                            current = regions[-1]
                            current[1] = end
                        else:
                            current = [start, end, 0, 0, 0]
                            regions.append(current)
                    continue
                if current is not None and fields[0] in ("Size:", "Rss:", "AnonHugePages:"):
                    current[("Size:", "Rss:", "AnonHugePages:").index(fields[0]) + 2] += \
                        int(fields[1])
        if regions:
            best = max(regions, key=lambda region: region[2])
            result["mapping"], result["mapping_rss"], result["mapping_huge"] = best[2:]
    except (OSError, ValueError, IndexError):
        pass  # the process ended meanwhile: no sample
    return result or None


def find_new(window, tail_length, marker):
    """True when marker occurs in window and ends within its new bytes (after the kept tail)."""
    return window.find(marker, max(0, tail_length - len(marker) + 1)) >= 0


def run_gravlinder(binary, cwd, file_list, kb, sort, method, sample=False):
    """One run in a fresh directory cwd, console read as it comes, split into phases."""
    shutil.rmtree(cwd, ignore_errors=True)
    os.makedirs(cwd)
    markers = PHASES_Z if method == "Z" else PHASES_XY
    start = time.monotonic()
    child = subprocess.Popen([os.path.abspath(binary), os.path.abspath(file_list), "out.txt",
                              str(kb), sort, method], cwd=cwd, stdout=subprocess.PIPE)
    fd = child.stdout.fileno()
    tail, setup, previous_chunk, seen, memory = b"", None, 0.0, {}, None
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        now = time.monotonic() - start
        window = tail + chunk
        if setup is None and find_new(window, len(tail), SCAN_START):
            # Set-up ends with the last console bytes before the first file's line. The tool
            # flushes the console as each allocation starts; where the " ... OK" after it
            # reaches the pipe only with the scan's first lines (X and Y), set-up ends with the
            # allocation's start: the lazy mapping itself takes no measurable time.
            setup = previous_chunk
        previous_chunk = now
        for name, marker in markers:
            if name not in seen and find_new(window, len(tail), marker):
                seen[name] = now
                if name == "scan+index" and sample:
                    memory = sample_memory(child.pid)
        tail = window[-TAIL:]
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    run = Run(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage)
    previous = 0.0
    if setup is not None:
        run.phases["set-up"] = setup
        previous = setup
    for name, _ in markers:
        if name in seen:
            run.phases[name] = seen[name] - previous
            previous = seen[name]
    run.phases["exit"] = run.wall - previous
    run.memory, run.cwd, run.kb = memory, cwd, int(kb)
    return run


def run_tool(argv, stdout_path=None):
    """Runs a command once to its end, its output to stdout_path or /dev/null; the Run carries
    its peak RSS (hyperfine, which times the reference commands, does not measure memory)."""
    stdin = subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.monotonic()
    child = subprocess.Popen(argv, stdin=stdin, stdout=stdout)
    _, status, usage = os.wait4(child.pid, 0)
    run = Run(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage)
    for handle in (stdin, stdout):
        if handle is not subprocess.DEVNULL:
            handle.close()
    return run


def hyperfine(command, runs, prepare, json_path):
    """Median wall seconds of `runs` runs of the shell command `command`, each after the shell
    command `prepare`, and hyperfine's mean user and sys seconds."""
    done = subprocess.run(["hyperfine", "--style", "none", "--runs", str(runs), "--prepare",
                           prepare, "--export-json", json_path, command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise SystemExit(f"hyperfine failed on {command}:\n{done.stderr.decode(errors='replace')}")
    with open(json_path) as exported:
        result = json.load(exported)["results"][0]
    os.remove(json_path)
    return {"wall": statistics.median(result["times"]), "user": result["user"],
            "sys": result["system"]}


def read_log(cwd):
    """The figures of the last record in cwd/Gravlinder.LOG that steer the next run."""
    try:
        with open(os.path.join(cwd, "Gravlinder.LOG"), "rb") as log:
            text = log.read().decode("ascii", "replace")
    except OSError:
        return {}
    text = text[text.rfind("Gravlinder report:"):]

    def last(pattern, group=1):
        found = re.findall(pattern, text)
        if not found:
            return None
        value = found[-1] if isinstance(found[-1], str) else found[-1][group - 1]
        return int(value.replace(",", ""))

    return {"advice": last(r"Use next time as third parameter: ([\d,]+)"),
            "arena_mb": last(r"Allocated memory in MB: (\d+)"),
            "bytes": last(r"Size of all TEXTual Files: ([\d,]+)"),
            "phrases": last(r"Word count: ([\d,]+) of them ([\d,]+) distinct", 1),
            "distinct": last(r"Word count: ([\d,]+) of them ([\d,]+) distinct", 2)}


def phase_text(run):
    return ", ".join(f"{name} {run.phases[name]:.2f}" for name in PHASE_COLUMNS
                     if name in run.phases)


# ---- phases: one run ----------------------------------------------------------------------

def command_phases(args):
    run = run_gravlinder(args.binary, args.run_dir, os.path.abspath(args.list), args.kb,
                         args.sort, args.method.upper()[:1], sample=True)
    line = (f"{args.kb} {args.sort} {args.method} rc={run.code} {phase_text(run)}; total "
            f"{run.wall:.2f} user {run.user:.2f} sys {run.sys:.2f} rss {run.rss_mib:.0f}MiB")
    if run.memory and "mapping" in run.memory:
        line += (f"; at end of scan: rss {run.memory['rss'] / 1024:.0f}MiB, arena "
                 f"{run.memory['mapping_rss'] / 1024:.0f} of {run.memory['mapping'] / 1024:.0f}MiB"
                 " resident")
    print(line)
    return 0 if run.code == 0 else 1


# ---- whole-run: methods X and Y once each (whole_run_bench.sh) ----------------------------

def command_whole_run(args):
    corpus = os.path.abspath(args.list)
    for method in ("X", "Y"):
        cwd = os.path.join(args.work, "run_" + method)
        run = run_gravlinder(args.binary, cwd, corpus, args.kb, "D", method)
        if run.code == 1:
            # The pool-full record carries no advice line: size up and try once more.
            bigger = int(args.kb * 1.6)
            print(f"  {method}: BufferSize {args.kb} too small (exit 1), repeating with {bigger}")
            run = run_gravlinder(args.binary, cwd, corpus, bigger, "D", method)
        if run.code != 0:
            print(f"  {method}: exit code {run.code}")
            continue
        size = os.path.getsize(os.path.join(cwd, "out.txt"))
        print(f"  {method}: {phase_text(run)}; whole run {run.wall:.2f} s; peak RSS "
              f"{run.rss_mib:.0f} MiB; word list {size} bytes")
        if args.keep != "1":
            shutil.rmtree(cwd, ignore_errors=True)
    return 0


# ---- compare: the side-by-side table ------------------------------------------------------

class ListBench:
    """Everything measured over one file list."""

    def __init__(self, name, path, work, build, references, advice_cache):
        self.name = name
        self.path = os.path.abspath(path)
        self.work = os.path.join(work, "runs_" + name)
        self.build = os.path.abspath(build)
        self.references = references  # {"fastset": path, "fastset_mt": path}, those present
        self.cache = advice_cache
        with open(self.path, "rb") as listing:
            self.files = [line for line in listing.read().split(b"\n")[:-1] if line]
        self.bytes = sum(os.path.getsize(f) for f in self.files)
        os.makedirs(self.work, exist_ok=True)
        self.nul_list = os.path.join(self.work, "files.nul")
        with open(self.nul_list, "wb") as nul:
            nul.write(b"\0".join(self.files) + b"\0")
        self.runs = {}     # gravlinder's runs: method -> [Run]
        self.timings = {}  # reference commands: name -> {"wall", "user", "sys", "rss_mib"}
        self.checks = []
        self.notes = []

    def key(self, method):
        stat = os.stat(self.path)
        return f"{method} {self.path} {len(self.files)} {self.bytes} {int(stat.st_mtime)}"

    def gravlinder(self, method, kb, sample=False):
        run = run_gravlinder(os.path.join(self.build, "gravlinder"),
                             os.path.join(self.work, "run_" + method), self.path, kb, "D",
                             method, sample)
        swap = os.path.join(run.cwd, "Gravlinder_64bit.swp")
        if os.path.exists(swap):
            os.remove(swap)  # gigabytes that would only crowd the page cache
        return run

    def calibrate(self, method, guess):
        """Runs method from guess until a run completes; returns the BufferSize its log advises.
        A pool-full run (exit 1) is repeated, scaled by the share of the corpus it got through."""
        kb = max(1023, int(guess))
        for _ in range(5):
            run = self.gravlinder(method, kb)
            log = read_log(run.cwd)
            if run.code == 0 and log.get("advice"):
                self.notes.append(f"{method}: a run with BufferSize {kb} advised {log['advice']}")
                self.cache[self.key(method)] = log["advice"]
                if method == "X" and log.get("distinct"):
                    self.cache[self.key("X distinct")] = log["distinct"]
                return log["advice"]
            if run.code != 1:
                raise SystemExit(f"{self.name} {method}: BufferSize {kb} ended with exit code "
                                 f"{run.code}")
            done = log.get("bytes")
            scale = self.bytes / done * 1.2 if done else 2.0
            bigger = int(kb * max(1.3, min(scale, 4.0)))
            self.notes.append(f"{method}: BufferSize {kb} too small (exit 1), trying {bigger}")
            kb = bigger
        raise SystemExit(f"{self.name} {method}: no BufferSize up to {kb} completed")

    def advised(self, method):
        kb = self.cache.get(self.key(method))
        if kb:
            return kb
        if method == "X":
            # Real prose advises about 17 KB per MB of text; start a little above that.
            return self.calibrate("X", self.bytes / (1 << 20) * 20)
        distinct = self.cache.get(self.key("X distinct"))
        if method == "Y":
            # A B-tree node holds one or two phrases in 12 + 2L bytes: up to twice X's room.
            return self.calibrate("Y", self.advised("X") * 2)
        if distinct is None:
            self.advised("X")
            distinct = self.cache.get(self.key("X distinct"), self.bytes // 10)
        return self.calibrate("Z", distinct * Z_NODE_BYTES / 1024 * 1.05 + 1024)

    def timed_gravlinder(self, method):
        """One timed run with the advised BufferSize; a run whose pool fills all the same leads
        to a new calibration and is made again."""
        kb = self.advised(method)
        run = self.gravlinder(method, kb, sample=method in ("X", "Y"))
        if run.code == 1:
            self.notes.append(f"{method}: the advised {kb} failed (exit 1); calibrating again")
            self.cache.pop(self.key(method), None)
            kb = self.calibrate(method, kb * 1.3)
            run = self.gravlinder(method, kb, sample=method in ("X", "Y"))
        if run.code != 0:
            raise SystemExit(f"{self.name} {method}: BufferSize {kb} ended with exit code "
                             f"{run.code}")
        return run

    def out(self, method):
        return os.path.join(self.work, "run_" + method, "out.txt")

    def check(self, label, first, second):
        same = subprocess.run(["cmp", "-s", first, second]).returncode == 0
        self.checks.append((label, same))

    def reference_out(self, name):
        return os.path.join(self.work, name + "_out.txt")

    def reference_commands(self):
        """Name, shell command and the file that keeps its output (None: /dev/null)."""
        q = shlex.quote
        nul = q(self.nul_list)
        commands = [("cat", f"xargs -0 cat <{nul}", None),
                    ("wc -w", f"LC_ALL=C xargs -0 wc -w <{nul}", None)]
        for name in ("fastset", "fastset_mt"):
            if name in self.references:
                commands.append((name, f"{q(self.references[name])} {q(self.path)} "
                                       f"{q(self.reference_out(name))}", None))
        commands.append(("scan", f"{q(os.path.join(self.build, 'grav_scan_only'))} "
                                 f"{q(self.path)}", os.path.join(self.work, "scan_only.txt")))
        return commands

    def measure(self, runs):
        c_env = dict(os.environ, LC_ALL="C")
        for method in ("X", "Y", "Z"):
            self.advised(method)  # calibrations (untimed) before the first timed round

        # Every timed command starts with nothing left to write back from the one before and
        # with the listed files read once more, in case the word lists and swap files of the
        # runs before pushed some out of the page cache.
        settle = f"sync; xargs -0 cat <{shlex.quote(self.nul_list)} >/dev/null"

        def settle_here():
            subprocess.run(["sh", "-c", settle], check=True)

        # The reference commands: one untimed run each for its output and its peak RSS, then
        # hyperfine's runs.
        for name, command, out in self.reference_commands():
            settle_here()
            run = run_tool(["sh", "-c", command], stdout_path=out)
            if run.code != 0:
                raise SystemExit(f"{self.name}: {name} ended with exit code {run.code}")
            timing = hyperfine(command, runs, settle, os.path.join(self.work, "hyperfine.json"))
            timing["rss_mib"] = run.rss_mib
            self.timings[name] = timing
            print(f"  {self.name}: {name} {timing['wall']:.2f} s (median of {runs})", flush=True)
        # X's word list is checked against fastset's, or fastset_mt's when only that one is here.
        reference_name = next((name for name in ("fastset", "fastset_mt")
                               if name in self.references), None)
        reference = self.reference_out(reference_name) if reference_name else None
        if len(self.references) == 2:
            self.check("fastset_mt's word list = fastset's", self.reference_out("fastset_mt"),
                       self.reference_out("fastset"))

        for round_number in range(runs):
            record = []
            for method in ("X", "Y", "Z"):
                settle_here()
                run = self.timed_gravlinder(method)
                record.append((method, run))
                if method == "X":
                    if reference:
                        self.check(f"X word list = {reference_name}'s", self.out("X"),
                                   reference)
                elif method == "Y":
                    self.check("Y word list = X's", self.out("Y"), self.out("X"))
                else:
                    if round_number == 0:
                        ordered = os.path.join(self.work, "z_sorted.txt")
                        subprocess.run(["sort", "-S", "1G", "--parallel=4", "-T", self.work, "-o",
                                        ordered, self.out("Z")], env=c_env, check=True)
                        self.check("Z word list, LC_ALL=C sort, = X's", ordered, self.out("X"))
                        os.remove(ordered)
            for name, run in record:
                self.runs.setdefault(name, []).append(run)
            print(f"  {self.name}: round {round_number + 1}/{runs} done "
                  + " ".join(f"{name} {run.wall:.2f}" for name, run in record), flush=True)
        with open(os.path.join(self.work, "scan_only.txt"), "rb") as scan:
            counts = re.search(rb"\nfiles \d+ lines \d+ bytes \d+ phrases (\d+)", scan.read())
        self.phrases = int(counts.group(1)) if counts else 0
        # Without a reference program, X's word list (checked against Y's and Z's) gives the
        # figures of the word list.
        words_path = reference or self.out("X")
        with open(words_path, "rb") as words:
            self.distinct = sum(block.count(b"\n") for block in iter(lambda: words.read(1 << 24),
                                                                      b""))
        self.list_bytes = os.path.getsize(words_path)
        self.logs = {method: read_log(self.runs[method][-1].cwd) for method in ("X", "Y", "Z")}

    def leftovers(self):
        """The files measure() leaves beside the run directories."""
        names = ["scan_only.txt"] + [name + "_out.txt" for name in self.references]
        return [os.path.join(self.work, name) for name in names]

    def figure(self, name, field):
        """A figure of a row: the median over gravlinder's runs, or the reference command's."""
        if name in self.timings:
            return self.timings[name][field]
        return self.median(name, field)

    def median(self, name, field):
        values = [getattr(run, field) for run in self.runs[name]]
        return statistics.median(values)

    def median_phase(self, name, phase):
        values = [run.phases[phase] for run in self.runs[name] if phase in run.phases]
        return statistics.median(values) if values else None

    def median_memory(self, name, field):
        values = [run.memory[field] for run in self.runs[name]
                  if run.memory and field in run.memory]
        return statistics.median(values) / 1024.0 if values else None

    def report(self, runs):
        phrases = self.phrases
        share = 100.0 * self.distinct / phrases if phrases else 0.0
        print()
        print(f"== {self.name}: {self.path}: {len(self.files):,} files, {self.bytes:,} bytes; "
              f"{phrases:,} phrases, {self.distinct:,} distinct ({share:.0f}%); word list "
              f"{self.list_bytes:,} bytes ==")
        print(f"median wall of {runs} run(s) each, page cache warm; seconds, peak RSS in MiB; "
              f"the reference commands timed by hyperfine (user and sys: its means; RSS: of one "
              f"untimed run)")
        header = f"{'':<20}{'wall':>8}{'user':>8}{'sys':>8}{'RSS':>7}"
        header += "".join(f"{name:>11}" for name in PHASE_COLUMNS)
        print(header)
        labels = {"cat": "cat", "wc -w": "LC_ALL=C wc -w", "fastset": "fastset",
                  "fastset_mt": "fastset_mt", "scan": "scan alone"}
        for name in [name for name, _, _ in self.reference_commands()] + ["X", "Y", "Z"]:
            label = labels.get(name) or f"{name} (KB {self.runs[name][-1].kb})"
            row = (f"{label:<20}{self.figure(name, 'wall'):>8.2f}{self.figure(name, 'user'):>8.2f}"
                   f"{self.figure(name, 'sys'):>8.2f}{self.figure(name, 'rss_mib'):>7.0f}")
            if name in ("X", "Y", "Z"):
                for phase in PHASE_COLUMNS:
                    value = self.median_phase(name, phase)
                    row += f"{'-' if value is None else f'{value:.2f}':>11}"
            print(row)
        print("memory of X and Y, MiB (arena touched: the resident part of the largest anonymous "
              "mapping, arena and root tables, at the end of the scan):")
        for method in ("X", "Y"):
            arena_mb = self.logs[method].get("arena_mb")
            line = (f"  {method}: peak RSS {self.median(method, 'rss_mib'):.0f}; arena "
                    f"{arena_mb if arena_mb is not None else '?'} allocated")
            rss = self.median_memory(method, "rss")
            touched = self.median_memory(method, "mapping_rss")
            if rss is not None and touched is not None:
                line += (f"; at end of scan: process RSS {rss:.0f}, arena touched {touched:.0f} "
                         f"of {self.median_memory(method, 'mapping'):.0f} mapped "
                         f"({self.median_memory(method, 'mapping_huge'):.0f} in huge pages)")
            print(line)
        for label, same in self.checks_summary():
            print(f"  check: {label}: {same}")
        wall = {name: self.figure(name, "wall") for name in list(self.runs) + list(self.timings)}
        goals = []
        if "fastset" in wall:
            goals += [("X / fastset", wall["X"] / wall["fastset"], 1.5),
                      ("Y / fastset", wall["Y"] / wall["fastset"], 1.8)]
        goals += [("Z / X", wall["Z"] / wall["X"], 2.0),
                  ("scan / wc -w", wall["scan"] / wall["wc -w"], 0.6)]
        if "fastset_mt" in wall:
            # The multi-threaded reference has no goal: its ratios only show the distance.
            goals += [("X / fastset_mt", wall["X"] / wall["fastset_mt"], None),
                      ("Y / fastset_mt", wall["Y"] / wall["fastset_mt"], None)]
        print(f"{'goal':<20}{'ratio':>8}{'target':>9}")
        for label, ratio, target in goals:
            if target is None:
                print(f"{label:<20}{ratio:>8.2f}{'-':>9}")
            else:
                print(f"{label:<20}{ratio:>8.2f}{'<= ' + str(target):>9}  "
                      f"{'met' if ratio <= target else 'not met'}")
        if "fastset" not in wall:
            print("  note: no fastset: X / fastset and Y / fastset not measured")
        for note in self.notes:
            print(f"  note: {note}")

    def checks_summary(self):
        summary = {}
        for label, same in self.checks:
            counts = summary.setdefault(label, [0, 0])
            counts[0 if same else 1] += 1
        return [(label, "same bytes" if bad == 0 else f"DIFFERS in {bad} of {good + bad} runs")
                for label, (good, bad) in summary.items()]


def command_compare(args):
    cache_path = os.path.join(args.work, "advice.json")
    try:
        with open(cache_path) as cache_file:
            cache = json.load(cache_file)
    except (OSError, ValueError):
        cache = {}
    if shutil.which("hyperfine") is None:
        raise SystemExit("speed_bench.py compare needs hyperfine (Debian package hyperfine)")
    references = {name: os.path.abspath(path) for name, path in
                  (("fastset", args.fastset), ("fastset_mt", args.fastset_mt)) if path}
    benches = []
    for item in args.lists:
        name, _, path = item.partition("=")
        bench = ListBench(name, path, args.work, args.build, references, cache)
        print(f"{name}: {len(bench.files):,} files, {bench.bytes:,} bytes", flush=True)
        try:
            bench.measure(args.runs)
        finally:
            with open(cache_path, "w") as cache_file:
                json.dump(cache, cache_file, indent=1)
        benches.append(bench)
        if not args.keep:
            for method in ("X", "Y", "Z"):
                shutil.rmtree(os.path.join(bench.work, "run_" + method), ignore_errors=True)
            for leftover in bench.leftovers():
                os.remove(leftover)
    for bench in benches:
        bench.report(args.runs)
    failed = any(not same for bench in benches for _, same in bench.checks)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    phases = commands.add_parser("phases")
    phases.add_argument("binary")
    phases.add_argument("run_dir")
    phases.add_argument("list")
    phases.add_argument("kb", type=int)
    phases.add_argument("sort")
    phases.add_argument("method")
    whole = commands.add_parser("whole-run")
    whole.add_argument("binary")
    whole.add_argument("work")
    whole.add_argument("list")
    whole.add_argument("kb", type=int)
    whole.add_argument("keep")
    compare = commands.add_parser("compare")
    compare.add_argument("--build", required=True, help="build directory with gravlinder and "
                         "grav_scan_only")
    compare.add_argument("--work", required=True, help="run directories, word lists, advice.json")
    compare.add_argument("--runs", type=int, default=3)
    compare.add_argument("--fastset", help="the reference program; without it, its rows, "
                         "checks and goals are left out")
    compare.add_argument("--fastset-mt", help="its multi-threaded form, timed beside it")
    compare.add_argument("--keep", action="store_true", help="keep run directories and lists")
    compare.add_argument("lists", nargs="+", metavar="NAME=LIST")
    args = parser.parse_args()
    if args.command == "phases":
        return command_phases(args)
    if args.command == "whole-run":
        return command_whole_run(args)
    return command_compare(args)


if __name__ == "__main__":
    sys.exit(main())
