#!/usr/bin/env python3
"""Writes generated English-like text for the benchmarks.

Usage: gen_corpus.py --mb N --out DIR [--seed S] [--file-mb M] [--jobs J] [--stock-ratio R]

DIR receives text_00000.txt, text_00001.txt, ... of about M MB each (default 4) and the file list
DIR/corpus.lst, one absolute path per line, LF-terminated. The same seed always gives the same bytes.

The text mixes what the scanner meets in real prose: a Zipf-like vocabulary of some 40,000 words
whose common words are short, a few capitals, commas, full stops and other punctuation, digits and
apostrophes, line breaks, and a set of stock multi-word phrases that recur, so that the share of
repeated four-word phrases is not only what chance gives.

With the default mix about three phrases in four are distinct (64 MB: 7.8 million phrases, 5.8
million distinct; 256 MB: 31.2 and 22.4 million), so 1 GB would give a word list close to the
2 GiB the sorter takes at most. --stock-ratio 1.0 draws as many stock phrases as single words: 40%
distinct at 64 MB, 33% at 256 MB, 27% at 1 GB (4.4, 14.8 and 48.7 million distinct phrases; at
1 GB 47,000 per MB, near the 53,000 of real documentation text), and 1 GB gives a 1.1 GB list.
"""

import argparse
import itertools
import multiprocessing
import os
import random
import sys

VOCABULARY_WORDS = 40000
STOCK_PHRASES = 3000
STOCK_PHRASE_RATIO = 0.10  # stock phrases drawn per single word drawn (default)
CAPITAL_SHARE = 0.05
TOKENS_PER_CHUNK = 1 << 17

# The most frequent English words, most frequent first.
COMMON_WORDS = (
    "the of and to a in is that it was for on are as with his they at be this from i have or by "
    "one had not but what all were when we there can an your which their said if do will each "
    "about how up out them then she many some so these would other into has more her two like "
    "him see time could no make than first been its who now people my made over did down only "
    "way find use may water long little very after words called just where most know get through "
    "back much go good new write our me man too any day same right look think also around another "
    "came come work three word must because does part even place well such here take why things "
    "help put years different away again off went old number great tell men say small every found "
    "still between name should home big give air line set own under read last never us left end "
    "along while might next sound below saw something thought both few those always looked show "
    "large often together asked house world going want school important until form food keep "
    "children feet land side without boy once animals life enough took sometimes four head above "
    "kind began almost live page got earth need far hand high year mother light parts country "
    "father let night following picture being study second eyes soon times story boys since white "
    "days ever paper hard near sentence better best across during today others however sure means "
    "knew try told young miles sun ways thing whole hear example heard several change answer room "
    "sea against top turned learn point city play toward five using himself usually"
).split()

ONSETS = ("b c d f g h j k l m n p r s t v w y z bl br ch cl cr dr fl fr gl gr pl pr sc sh sk sl "
          "sm sn sp st str sw th tr tw wh wr qu").split()
NUCLEI = "a e i o u a e i o ea ee ai ou oo ie y".split()
CODAS = ("- - - - n r s t l d m ng nd st nt ck ll ss rd rk rn sh th ght").split()
SUFFIXES = ("- - - - - - s s ed ing er ly tion ness ment able al ful ous ive est ity").split()

# Separators after a word, with weights: mostly spaces, then commas, full stops, line breaks and
# the rarer marks. TAB and the sentence marks empty the phrase window; LF, CR and space do not.
SEPARATORS = (
    (" ", 780), (", ", 60), (". ", 45), ("\n", 50), (".\n", 12), ("; ", 6), (": ", 4), ("? ", 4),
    ("! ", 3), (" - ", 5), ("'s ", 8), ("\t", 2), (" (", 3), (") ", 3), ('"', 2), ("\r\n", 3),
    (" 1999 ", 2), (" 42 ", 2), ("-", 3),
)


def make_word(rng):
    syllables = rng.choices((1, 2, 3, 4), weights=(30, 40, 22, 8))[0]
    parts = []
    for _ in range(syllables):
        parts.append(rng.choice(ONSETS) if rng.random() < 0.85 else "")
        parts.append(rng.choice(NUCLEI))
        coda = rng.choice(CODAS)
        if coda != "-":
            parts.append(coda)
    suffix = rng.choice(SUFFIXES)
    if suffix != "-":
        parts.append(suffix)
    return "".join(parts)


def make_vocabulary(seed):
    """Words ordered by rank: the common English words first, then invented ones, shorter ones
    tending to rank higher. A few invented words are very long, as technical prose has them."""
    rng = random.Random(seed)
    seen = set(COMMON_WORDS)
    invented = []
    while len(invented) < VOCABULARY_WORDS - len(COMMON_WORDS):
        word = make_word(rng)
        if rng.random() < 0.002:
            word = word + make_word(rng) + make_word(rng) + make_word(rng)
        if word not in seen:
            seen.add(word)
            invented.append(word)
    invented.sort(key=lambda w: len(w) + rng.gauss(0.0, 2.5))
    return list(COMMON_WORDS) + invented


def zipf_cumulative(count, exponent=1.0, shift=2.7):
    total = 0.0
    cumulative = []
    for rank in range(count):
        total += 1.0 / (rank + shift) ** exponent
        cumulative.append(total)
    return cumulative


def make_tokens(seed, stock_ratio=STOCK_PHRASE_RATIO):
    """The token table shared by every file: words, capitalised words and stock phrases, about
    stock_ratio phrases drawn for every single word."""
    words = make_vocabulary(seed)
    rng = random.Random(seed + 1)
    word_cum = zipf_cumulative(len(words))
    phrases = []
    for _ in range(STOCK_PHRASES):
        length = rng.choice((4, 4, 5, 5, 6, 7))
        phrases.append(" ".join(rng.choices(words[:4000], cum_weights=word_cum[:4000], k=length)))
    tokens = words + [w.capitalize() for w in words[:5000]] + phrases
    word_total = word_cum[-1]
    weights = [word_cum[0]] + [word_cum[i] - word_cum[i - 1] for i in range(1, len(words))]
    caps = weights[:5000]
    caps_scale = CAPITAL_SHARE * word_total / sum(caps)
    phrase_cum = zipf_cumulative(STOCK_PHRASES, exponent=0.8)
    phrase_weights = [phrase_cum[0]] + [phrase_cum[i] - phrase_cum[i - 1]
                                        for i in range(1, STOCK_PHRASES)]
    phrase_scale = stock_ratio * word_total / phrase_cum[-1]
    all_weights = weights + [w * caps_scale for w in caps] + [w * phrase_scale
                                                              for w in phrase_weights]
    return tokens, list(itertools.accumulate(all_weights))


_TABLE = None


def _init_worker(seed, stock_ratio):
    global _TABLE
    tokens, cumulative = make_tokens(seed, stock_ratio)
    separators = [s for s, _ in SEPARATORS]
    sep_cum = list(itertools.accumulate(w for _, w in SEPARATORS))
    _TABLE = (tokens, cumulative, separators, sep_cum)


def write_file(job):
    path, size_bytes, file_seed = job
    tokens, cumulative, separators, sep_cum = _TABLE
    rng = random.Random(file_seed)
    written = 0
    with open(path, "wb") as out:
        while written < size_bytes:
            chunk_tokens = rng.choices(tokens, cum_weights=cumulative, k=TOKENS_PER_CHUNK)
            chunk_seps = rng.choices(separators, cum_weights=sep_cum, k=TOKENS_PER_CHUNK)
            data = "".join(itertools.chain.from_iterable(zip(chunk_tokens, chunk_seps)))
            data = data.encode("ascii")
            if written + len(data) > size_bytes:
                data = data[: size_bytes - written]
            out.write(data)
            written += len(data)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, required=True, help="total size in MB (2^20 bytes)")
    parser.add_argument("--out", required=True, help="directory to write into")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--file-mb", type=float, default=4.0, help="size of each file in MB")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--stock-ratio", type=float, default=STOCK_PHRASE_RATIO,
                        help="stock phrases drawn per single word drawn (default %(default)s); "
                        "more of them repeat more phrases")
    args = parser.parse_args()

    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)
    total = int(args.mb * (1 << 20))
    per_file = max(1, int(args.file_mb * (1 << 20)))
    jobs = []
    index = 0
    while total > 0:
        size = min(per_file, total)
        path = os.path.join(out_dir, "text_%05d.txt" % index)
        jobs.append((path, size, args.seed * 1000003 + index))
        total -= size
        index += 1

    if args.jobs > 1 and len(jobs) > 1:
        with multiprocessing.Pool(args.jobs, initializer=_init_worker,
                                  initargs=(args.seed, args.stock_ratio)) as pool:
            paths = list(pool.imap(write_file, jobs))
    else:
        _init_worker(args.seed, args.stock_ratio)
        paths = [write_file(job) for job in jobs]

    with open(os.path.join(out_dir, "corpus.lst"), "w", newline="\n") as listing:
        for path in paths:
            listing.write(path + "\n")
    print("%s: %d files, %d bytes" % (os.path.join(out_dir, "corpus.lst"), len(paths),
                                      sum(os.path.getsize(p) for p in paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
