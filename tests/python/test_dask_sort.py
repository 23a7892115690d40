"""The distributed sort example on a LocalCluster of two worker processes."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

import varavodededor as vv

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_sort.py"


def load_example():
    spec = importlib.util.spec_from_file_location("dask_sort", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(out, events, partitions, *more):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--events", str(events),
                           "--partitions", str(partitions), "--out", out, *more],
                          capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout.splitlines(), done.stderr


def test_the_result_depends_on_the_seed_and_events_alone(tmp):
    example = load_example()
    events = 2 * example.BLOCK + 12345
    one, three = str(tmp / "one"), str(tmp / "three")
    for out, partitions in ((one, 1), (three, 3)):
        code, lines, err = run(out, events, partitions)
        assert code == 0, err
        words = lines[0].split()
        assert words[:5] == ["filled", str(events), "events", "into", out + ","]
        outside = int(words[5])
        assert len(lines) == 1  # nothing saturated in an int32 spectrum
    counts = vv.read(one).counts
    assert counts.tolist() == vv.read(three).counts.tolist()
    assert counts.sum() + outside == events and 0 < outside < events // 10
    # The same blocks sorted without Dask agree channel by channel.
    expected, expected_outside = example.sort_partition(example.blocks(events), 1)
    assert counts.tolist() == expected.tolist() and outside == expected_outside


def test_a_small_target_reports_what_saturated(tmp):
    out = str(tmp / "small")
    vv.create(out, 4096, "uint8")
    vv.write(out, numpy.full(4096, 200))
    code, lines, err = run(out, 100000, 2)
    assert code == 0, err
    saturated, lost = (int(w) for w in lines[1].split()[::3])
    counts = vv.read(out).counts
    example = load_example()
    expected, _ = example.sort_partition(example.blocks(100000), 1)
    assert saturated == numpy.count_nonzero(expected >= 55) > 0  # at 255 now
    assert lost == numpy.maximum(expected - 55, 0).sum()
    assert counts.tolist() == numpy.minimum(expected + 200, 255).tolist()


@pytest.mark.parametrize("target", ["other shape", "other base", "no folder", "claimed",
                                    "not a spectrum"])
def test_a_wrong_target_fails_before_any_work(tmp, monkeypatch, target):
    example = load_example()
    out = str(tmp / "target")
    holder = None
    if target == "other shape":
        vv.create(out, (64, 64))
    elif target == "other base":
        vv.create(out, 4096, base=1)
    elif target == "no folder":
        out = str(tmp / "none" / "target")
    elif target == "claimed":
        vv.create(out, 4096)
        holder = vv.Filler(out, "exclusive").open()
    else:
        Path(out).write_text("x" * 1000)

    def no_sort(*args):
        raise AssertionError("sorted although the target is wrong")

    monkeypatch.setattr(example, "sort", no_sort)
    try:
        with pytest.raises(SystemExit) as e:
            example.main(["--events", "1000", "--partitions", "2", "--out", out])
        assert e.value.code == 2
    finally:
        if holder is not None:
            holder.close()
