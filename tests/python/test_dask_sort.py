"""The distributed sort example on a LocalCluster of two worker processes."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import varavodededor as vv

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_sort.py"


def load_example():
    spec = importlib.util.spec_from_file_location("dask_sort", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_partial_spectra_merge_into_one(tmp):
    out, events, partitions = str(tmp / "sorted"), 200003, 5
    run = subprocess.run([sys.executable, str(EXAMPLE), "--events", str(events),
                          "--partitions", str(partitions), "--out", out],
                         capture_output=True, text=True, timeout=300, cwd=tmp)
    assert run.returncode == 0, run.stderr
    words = run.stdout.split()
    assert words[:3] == ["filled", str(events), "events,"] and words[4] == "outside"
    outside = int(words[3])
    counts = vv.read(out).counts
    assert counts.sum() + outside == events and 0 < outside < events // 10

    # Every partition's events come from its seed alone: the same sort without Dask agrees
    # channel by channel, and a second merge adds to what the spectrum holds.
    example = load_example()
    sizes = [events // partitions + (p < events % partitions) for p in range(partitions)]
    parts = [example.sort_partition(p, n, 1) for p, n in enumerate(sizes)]
    expected = sum(c for c, _ in parts)
    assert counts.tolist() == expected.tolist() and outside == sum(k for _, k in parts)
    example.merge_into(out, expected)
    assert vv.read(out).counts.tolist() == (2 * expected).tolist()
