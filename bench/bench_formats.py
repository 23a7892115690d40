#!/usr/bin/python3
"""Import and export of the exchange formats against their anchors.

    bench_formats.py BUILD [ROUNDS]

Binary formats: spectool import and export of a 4096 x 4096 int32 matrix (.m4b, 64 MiB)
against `cp` of the same bytes, both run as programs; and, in this process, import_file and
export_file of a 65,535-channel CHN file (256 KiB, where starting a program would be most of
the time) against shutil.copyfile of the same bytes; timed on the wall clock with the files
in the page cache (the target is 2x). Text: import of 65,536
channels of IAEA SPE and of CSV through varavodededor.import_file, against numpy.loadtxt of
the same numbers, in CPU time of this thread (the target is 1x: faster than loadtxt). Each
round times the anchor and the operation back to back in alternating order; a row is the
median of the rounds' ratios operation / anchor with its quartiles.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
os.environ.setdefault("VARAVODEDEDOR_LIBRARY", os.path.join(build, "libvaravodededor.so.1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import numpy  # noqa: E402

import varavodededor as vv  # noqa: E402

SPECTOOL = os.path.join(build, "spectool")


def timed(clock, f):
    def run():
        start = clock()
        f()
        return clock() - start
    return run


def wall(args):
    """A program's run, on the wall clock."""
    return timed(time.perf_counter, lambda: subprocess.run(
        args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))


def inside(f):
    """A call in this process, on the wall clock."""
    return timed(time.perf_counter, f)


def cpu(f):
    """A call in this process, in CPU time of this thread."""
    return timed(time.thread_time, f)


def row(title, target, anchor, ours):
    ratios = []
    for r in range(rounds):
        if r % 2:
            o, a = ours(), anchor()
        else:
            a, o = anchor(), ours()
        ratios.append(o / a)
    q = numpy.percentile(ratios, [25, 50, 75])
    verdict = "ok" if q[1] <= target else "SLOWER THAN TARGET"
    print("%-34s %5.2f [%4.2f-%4.2f]  target <= %.1f  %s" % (title, q[1], q[0], q[2], target,
                                                            verdict))


def main():
    tmp = tempfile.mkdtemp(prefix="vorn-bench-formats.")
    try:
        rng = numpy.random.default_rng(1)
        gg = os.path.join(tmp, "gg")
        vv.create(gg, (4096, 4096))
        vv.write(gg, rng.integers(0, 1000, (4096, 4096), dtype=numpy.int32))
        m4b = os.path.join(tmp, "gg.m4b")
        subprocess.run([SPECTOOL, "export", gg, m4b], check=True, stdout=subprocess.DEVNULL)
        energy = os.path.join(tmp, "energy")
        vv.create(energy, 65535)
        vv.write(energy, rng.integers(0, 100000, 65535, dtype=numpy.int32))
        chn = os.path.join(tmp, "e.chn")
        subprocess.run([SPECTOOL, "export", energy, chn], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        print("ratio operation / anchor: median [quartiles]")
        row("import .m4b 4096x4096 / cp", 2.0, wall(["cp", m4b, os.path.join(tmp, "copy")]),
            wall([SPECTOOL, "import", m4b, os.path.join(tmp, "in"), "-force"]))
        row("export .m4b 4096x4096 / cp", 2.0, wall(["cp", m4b, os.path.join(tmp, "copy")]),
            wall([SPECTOOL, "export", gg, os.path.join(tmp, "out.m4b")]))
        copy = inside(lambda: shutil.copyfile(chn, os.path.join(tmp, "copy")))
        row("import_file .chn 65535 / copyfile", 2.0, copy,
            inside(lambda: vv.import_file(chn, os.path.join(tmp, "inchn"), force=True)))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vv.FormatNoteWarning)
            row("export_file .chn 65535 / copyfile", 2.0, copy,
                inside(lambda: vv.export_file(energy, os.path.join(tmp, "out.chn"))))

        counts = rng.integers(0, 100000, 65536)
        numbers = os.path.join(tmp, "numbers.txt")
        numpy.savetxt(numbers, counts, fmt="%d")
        spe = os.path.join(tmp, "t.spe")
        with open(spe, "w") as f:
            f.write("$SPEC_ID:\nbench\n$MEAS_TIM:\n10 10\n$DATA:\n0 65535\n")
            f.write("".join("%8d\n" % c for c in counts))
        csv = os.path.join(tmp, "t.csv")
        with open(csv, "w") as f:
            f.write("channel,count\n" + "".join("%d,%d\n" % (i, c) for i, c in enumerate(counts)))
        name = os.path.join(tmp, "text")
        row("import SPE 65536 / loadtxt", 1.0, cpu(lambda: numpy.loadtxt(numbers)),
            cpu(lambda: vv.import_file(spe, name, force=True)))
        row("import CSV 65536 / loadtxt", 1.0,
            cpu(lambda: numpy.loadtxt(csv, delimiter=",", skiprows=1)),
            cpu(lambda: vv.import_file(csv, name, force=True)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
