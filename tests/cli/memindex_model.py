#!/usr/bin/env python3
"""Expected figures of the pool-full runs in memindex_cli_test.cpp, computed independently.

The test's corpus is one text file of LINES lines; line i holds the four words of
j = i * 16807 mod 26**8 written in base 26 ('a'..'z', most significant first) as
"a" + d0 d1, d2 d3, d4 d5, d6 d7, then a full stop and LF: 14 bytes per line, one
12-byte phrase per line, every phrase distinct and in the pool of letter a, length 12.
This script replays the documented hash, node sizes, pool limits and attempt counting
of the binary search tree forest and of the B-tree forest of order 3, and prints what
the pool-full report of each method must say.

Usage: python3 tests/cli/memindex_model.py
"""

LINES = 40000
MASK = 0xFFFFFFFF
WEIGHTS = [0] + [1] * 11 + [15, 15, 15, 20, 30, 40, 50, 50, 50, 40, 40, 40, 30,
                            20, 20, 20, 20, 20, 10, 10]
ROOT_TABLE = 32772


def hash13(b):
    h = 2166136261
    i = 0
    for _ in range(len(b) // 8):
        a = int.from_bytes(b[i:i + 4], 'little')
        d = int.from_bytes(b[i + 4:i + 8], 'little')
        h = ((h ^ ((((a << 5) | (a >> 27)) & MASK) ^ d)) * 709607) & MASK
        i += 8
    r = len(b) % 8
    if r & 4:
        h = ((h ^ int.from_bytes(b[i:i + 4], 'little')) * 709607) & MASK
        i += 4
    if r & 2:
        h = ((h ^ int.from_bytes(b[i:i + 2], 'little')) * 709607) & MASK
        i += 2
    if r & 1:
        v = b[i] | (0xFFFFFF00 if b[i] >= 0x80 else 0)
        h = ((h ^ v) * 709607) & MASK
    return (h ^ (h >> 16)) & 0x1FFF


assert hash13(b"abc") == 4823 and hash13(b"abcdefghijklmno") == 7332


def phrase(i):
    j = i * 16807 % 26 ** 8
    d = ''
    for _ in range(8):
        d = chr(ord('a') + j % 26) + d
        j //= 26
    return ('a' + d[0:2] + '_' + d[2:4] + '_' + d[4:6] + '_' + d[6:8]).encode()


POOL_SIZE = [w * 1023 * 1024 // 31 for w in WEIGHTS]


class PoolFull(Exception):
    pass


class Pool:
    def __init__(self, size):
        self.used = ROOT_TABLE
        self.size = size

    def allocate(self, nbytes):
        if self.used + nbytes >= self.size:
            raise PoolFull()
        self.used += nbytes


def run_bst(phrases):
    pool = Pool(POOL_SIZE[12])
    roots = {}
    left, right = {}, {}
    distinct = attempts = 0
    for count, p in enumerate(phrases, 1):
        slot = hash13(p)
        try:
            if slot not in roots:
                pool.allocate(20)
                roots[slot] = p
                distinct += 1
                continue
            node = roots[slot]
            while True:
                if node == p:
                    attempts += 1
                    break
                side = left if node > p else right
                if node in side:
                    attempts += 1
                    node = side[node]
                    continue
                pool.allocate(20)
                side[node] = p
                distinct += 1
                attempts += 1
                break
        except PoolFull:
            return count, distinct, attempts, pool.used
    raise SystemExit('the corpus never fills the pool')


def run_btree(phrases):
    pool = Pool(POOL_SIZE[12])
    roots = {}
    nodes = []  # [child0, child1, child2, key1, key2]; links are indexes + 1, 0 is null

    def new_node():
        pool.allocate(36)
        nodes.append([0, 0, 0, None, None])
        return len(nodes)

    def branch(n, p):
        k1, k2 = n[3], n[4]
        if k1 > p:
            return 0, 1
        if k1 == p:
            return None, 1
        if k2 is None:
            return 1, 1
        if k2 > p:
            return 1, 2
        if k2 == p:
            return None, 2
        return 2, 2

    distinct = attempts = 0
    for count, p in enumerate(phrases, 1):
        slot = hash13(p)
        try:
            if slot not in roots:
                link = new_node()
                nodes[link - 1][3] = p
                roots[slot] = link
                distinct += 1
                continue
            compared, link, found = 0, roots[slot], False
            while link:
                b, c = branch(nodes[link - 1], p)
                compared += c
                if b is None:
                    found = True
                    break
                link = nodes[link - 1][b]
            attempts += compared - 1
            if found:
                continue
            path, link = [], roots[slot]
            while link:
                b, _ = branch(nodes[link - 1], p)
                path.append((link, b))
                link = nodes[link - 1][b]
            distinct += 1
            leaf_link, b = path.pop()
            leaf = nodes[leaf_link - 1]
            if leaf[4] is None:
                if b == 0:
                    leaf[4], leaf[3] = leaf[3], p
                else:
                    leaf[4] = p
                continue
            s_link = new_node()
            s = nodes[s_link - 1]
            k1, k2 = leaf[3], leaf[4]
            if b == 0:
                m, leaf[3], s[3] = k1, p, k2
            elif b == 1:
                m, s[3] = p, k2
            else:
                m, s[3] = k2, p
            leaf[4] = None
            x_link = leaf_link
            while True:
                if not path:
                    r_link = new_node()
                    r = nodes[r_link - 1]
                    r[3], r[0], r[1] = m, x_link, s_link
                    roots[slot] = r_link
                    break
                q_link, b = path.pop()
                q = nodes[q_link - 1]
                if q[4] is None:
                    if b == 0:
                        q[4], q[3], q[2], q[1] = q[3], m, q[1], s_link
                    else:
                        q[4], q[2] = m, s_link
                    break
                t = m
                n_link = new_node()
                n = nodes[n_link - 1]
                k1, k2, c0, c1, c2 = q[3], q[4], q[0], q[1], q[2]
                if b == 0:
                    m = k1
                    q[3], q[0], q[1] = t, c0, s_link
                    n[3], n[0], n[1] = k2, c1, c2
                elif b == 1:
                    m = t
                    q[3], q[0], q[1] = k1, c0, c1
                    n[3], n[0], n[1] = k2, s_link, c2
                else:
                    m = k2
                    q[3], q[0], q[1] = k1, c0, c1
                    n[3], n[0], n[1] = t, c2, s_link
                q[4] = None
                x_link, s_link = q_link, n_link
        except PoolFull:
            return count, distinct, attempts, pool.used
    raise SystemExit('the corpus never fills the pool')


def grouped(v):
    return f'{v:,}'


def last5(v):
    v %= 10000
    return f'{v // 1000},{v % 1000:03d}'


def length_lines(high12):
    lines = []
    for length in range(1, 32):
        used = high12 if length == 12 else ROOT_TABLE
        given = POOL_SIZE[length]
        lines.append(f'Words with length {length % 100:02d} occupy {last5(used // 1024 + 1)}KB '
                     f'of {last5(given // 1024 + 1)}KB given i.e. {used * 100 // given % 100:02d}% '
                     f'utilization')
    return lines


def main():
    phrases = [phrase(i) for i in range(LINES)]
    assert len(set(phrases)) == LINES
    for name, model in (('X', run_bst), ('Y', run_btree)):
        count, distinct, attempts, used = model(phrases)
        print(f'method {name}: refused phrase number {count}, lines before it {count - 1}')
        print(f'  Word count: {grouped(count)} of them {grouped(distinct)} distinct')
        print(f'  attempts {grouped(attempts)}; pool a/12 used {used} bytes')
        for line in length_lines(used)[10:13]:
            print('  ' + line)


if __name__ == '__main__':
    main()
