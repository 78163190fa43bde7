#!/usr/bin/env python3
"""Build the site tree of bench/run: COUNT distinct files with the size mix of a real site.

File i is WWW/site/DDD/IIIIII.bin with DDD = i // 1000 (a thousand files per
directory, as a site's folders hold them). Sizes come from a seeded generator,
so every run builds the same tree, and a tree of N files is the first N files
of any larger one: the rows for 1,000, 10,000 and 100,000 files all read one
tree built once.

The mix: 99 % of the files between 1 and 16 KiB, 1 % between 64 KiB and
1 MiB, each log-uniform within its band (small files are the most common).
The first hundred files, which take about 40 % of the requests under a Zipf
pick (the pages, style sheets and scripts a site's traffic is made of), are
all small: one large file among them would turn the Zipf rows into a
large-file benchmark. File 0, the most popular one under a Zipf pick and the only one of the
one-file row, gets the mix's mean size, so that the one-file row sends as many
bytes per response as a uniform pick over the whole tree. 100,000 files come
to about 900 MB.

Writes "SIZE" per file, one a line in file order, to WWW/site/sizes.txt, and
prints the count and total bytes.
"""

import argparse
import math
import os
import random

SEED = 20260101
SMALL = (1024, 16 * 1024)
LARGE = (64 * 1024, 1024 * 1024)
LARGE_SHARE = 0.01
PER_DIR = 1000
SMALL_HEAD = 100


def sizes(count):
    rng = random.Random(SEED)
    out = []
    for i in range(count):
        large = rng.random() < LARGE_SHARE and i >= SMALL_HEAD
        low, high = LARGE if large else SMALL
        out.append(int(math.exp(rng.uniform(math.log(low), math.log(high)))))
    return out


def mean_size():
    def band_mean(low, high):  # mean of a log-uniform draw on [low, high]
        return (high - low) / math.log(high / low)

    return round((1 - LARGE_SHARE) * band_mean(*SMALL) + LARGE_SHARE * band_mean(*LARGE))


def path_of(i):
    return f"site/{i // PER_DIR:03d}/{i:06d}.bin"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--www", required=True)
    parser.add_argument("--count", type=int, required=True)
    args = parser.parse_args()

    table = sizes(args.count)
    table[0] = mean_size()
    # Random bytes (so no server can compress or sniff its way out), cut from
    # one block at a different offset per file.
    block = os.urandom(2 * LARGE[1])
    for d in range((args.count + PER_DIR - 1) // PER_DIR):
        os.makedirs(os.path.join(args.www, "site", f"{d:03d}"), exist_ok=True)
    for i, size in enumerate(table):
        start = (i * 7919) % LARGE[1]
        fd = os.open(os.path.join(args.www, path_of(i)), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, block[start : start + size])
        finally:
            os.close(fd)
    with open(os.path.join(args.www, "site", "sizes.txt"), "w") as f:
        f.write("".join(f"{s}\n" for s in table))
    print(f"{args.count} files, {sum(table)} bytes")


if __name__ == "__main__":
    main()
