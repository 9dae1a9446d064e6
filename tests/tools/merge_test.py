#!/usr/bin/env python3
"""Shows that `LC_ALL=C sort -m -u` merges sorted CR LF word lists into their sorted union.

The tests of `gravlinder --merge` take `sort -m -u` as the merge it must equal, and users may
merge word lists with it: a word list's lines are phrases followed by CR LF, in unsigned byte
order with a prefix first. In the C locale sort compares the
lines as bytes up to the LF, so the CR (0x0D, below every phrase byte) plays the part of the
end of the phrase, and a phrase that is a prefix of another still comes first. The expected
union is computed here with Python's byte-string order.
"""
import os
import random
import subprocess
import sys
import tempfile

# Pairs that order differently under byte order and under most locales' collation, and prefixes.
TRICKY = [b"the_cat_sat_on", b"the_cats_and_dogs", b"then_the_dogs_ran", b"aaa_bbb_ccc_dd",
          b"aaa_bbb_ccc_ddd", b"aaa_bbb_ccc_d_e", b"a_b_c_defghijkl", b"ab_c_d_efghijkl",
          b"zz_top_of_the_hill", b"z_z_top_of_hill"]


def word_list(phrases):
    return b"".join(p + b"\r\n" for p in sorted(set(phrases)))


def random_phrase(rng):
    words = [bytes(rng.choice(b"abcdez") for _ in range(rng.randint(1, 6))) for _ in range(4)]
    phrase = b"_".join(words)
    return phrase if 12 <= len(phrase) <= 31 else b"abc_def_ghi_jkl"


def merged(paths):
    env = dict(os.environ, LC_ALL="C")
    r = subprocess.run(["sort", "-m", "-u", "--"] + paths, env=env, capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


def main():
    rng = random.Random(7)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="merge-test.") as d:
        # (label, number of lists): 20 lists is more than sort merges in one batch.
        for label, count in [("three lists", 3), ("twenty lists", 20)]:
            shards = []
            for k in range(count):
                phrases = [random_phrase(rng) for _ in range(rng.randint(0, 400))]
                phrases += rng.sample(TRICKY, rng.randint(0, len(TRICKY)))
                shards.append(phrases)
            shards[0] = []  # an empty shard list merges like any other
            paths = []
            for k, phrases in enumerate(shards):
                path = os.path.join(d, "%s-%02d.txt" % (label.replace(" ", "-"), k))
                with open(path, "wb") as f:
                    f.write(word_list(phrases))
                paths.append(path)
            expected = word_list([p for phrases in shards for p in phrases])
            got = merged(paths)
            if got != expected:
                failures += 1
                print("FAILED: %s: the merge differs from the sorted union" % label)
            else:
                print("ok: %s: %d lines" % (label, expected.count(b"\n")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
