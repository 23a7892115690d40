#!/usr/bin/python3
"""Filler.fill of 10^7 channels against numpy.bincount of the same channels added to counts.

    bench_fill.py BUILD [ROUNDS]

Fills a 16,384-channel int32 spectrum in a temporary folder through the library in BUILD,
exclusive and shared, from int64 channels (what numpy's generators give, filled without a
conversion copy) and from int32 ones. Each round times the anchor, what a notebook would do
without the package (counts += numpy.bincount(channels, minlength=16384)), and the fill back
to back in alternating order, in CPU time of this thread (the fill runs in it); a row is the
median of the rounds' ratios fill / anchor with its quartiles, against its target.
"""

import os
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
os.environ.setdefault("VARAVODEDEDOR_LIBRARY", os.path.join(build, "libvaravodededor.so.1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import numpy  # noqa: E402

import varavodededor as vv  # noqa: E402

N, CHANNELS = 10 ** 7, 16384


def cpu(f):
    start = time.thread_time()
    f()
    return time.thread_time() - start


def row(title, target, anchor, ours):
    ratios = []
    for r in range(rounds):
        if r % 2:
            o, a = cpu(ours), cpu(anchor)
        else:
            a, o = cpu(anchor), cpu(ours)
        ratios.append(o / a)
    q1, med, q3 = numpy.percentile(ratios, [25, 50, 75])
    mark = "" if med <= target else " **missed**"
    print("| %s | <= %.1f | %.2f [%.2f-%.2f]%s |" % (title, target, med, q1, q3, mark))


def main():
    rng = numpy.random.default_rng(7)
    wide = rng.integers(0, CHANNELS, N)
    narrow = wide.astype(numpy.int32)
    folder = tempfile.mkdtemp(prefix="bench-fill.")
    name = os.path.join(folder, "s")
    vv.create(name, CHANNELS)
    counts = numpy.zeros(CHANNELS, dtype=numpy.int64)

    def anchor(channels):
        counts.__iadd__(numpy.bincount(channels, minlength=CHANNELS))

    print("| fill of 10^7 channels, 16,384-channel int32 spectrum | target "
          "| fill / (bincount + add), median [quartiles] |")
    print("|---|---|---|")
    try:
        for mode in ("exclusive", "shared"):
            with vv.Filler(name, mode) as f:
                for channels, kind in ((wide, "int64"), (narrow, "int32")):
                    row("%s, %s channels" % (mode, kind), 1.1,
                        lambda: anchor(channels), lambda: f.fill(channels))
    finally:
        vv.delete(name)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
