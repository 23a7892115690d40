#!/usr/bin/python3
"""A distributed sort on Dask: events sorted on workers in partitions, added into a spectrum.

    dask_sort.py --events N --partitions P --out NAME [--scheduler ADDRESS] [--seed S]

The target NAME is checked first, before any work: a 1-D spectrum of channels 0 to 4095 of
any element type (created as int32 when missing, in a folder that must exist), which no
exclusive filler holds. The claim is kept from then on: a shared fill handle, so sorters may
go on filling the spectrum beside this sort, but no exclusive one can come between.

The event stream is cut into blocks of a fixed size, each made from the seed and its block
number alone, and the partitions take whole blocks: the same seed and event count give the
same events, and the same spectrum, for any number of partitions. Each partition is sorted
on a worker into a partial spectrum (counts, and the events outside channels 0 to 4095); the
partial spectra of a host are summed there, so the client receives one array per host; their
total is added into NAME, count by count atomically, saturating at the element type's
largest value. Prints "filled N events into NAME, K outside" and, when counts did not fit,
how many channels saturated and how many counts were lost.

Without --scheduler a LocalCluster of 2 worker processes on 127.0.0.1 does the work; with it,
the scheduler at ADDRESS (tcp://host:8786) and its workers, on as many hosts as you have.
Workers need only numpy; the client needs this package and the C library.
"""

import argparse
import os
import sys

import numpy

import varavodededor as vv

CHANNELS = 4096
# Events per block of the event stream: each block comes from (seed, block number) alone.
BLOCK = 1 << 16
# A source of three lines (channel, width, share) over a falling background.
LINES = ((1324, 3.0, 0.10), (2346, 3.5, 0.05), (2664, 3.8, 0.05))


def make_events(block, count, seed):
    """The events of one block: channel numbers, some beyond the spectrum at both ends."""
    rng = numpy.random.default_rng([seed, block])
    shares = [share for _, _, share in LINES]
    kind = rng.choice(len(LINES) + 1, size=count, p=shares + [1 - sum(shares)])
    channels = numpy.empty(count)
    for i, (centre, width, _) in enumerate(LINES):
        picked = kind == i
        channels[picked] = rng.normal(centre, width, picked.sum())
    background = kind == len(LINES)
    channels[background] = rng.exponential(1200.0, background.sum()) - 20.0
    return numpy.floor(channels).astype(numpy.int64)


def blocks(events):
    """(block number, events in it) of the whole stream: full blocks and a shorter last one."""
    return [(b, min(BLOCK, events - b * BLOCK)) for b in range(-(-events // BLOCK))]


def sort_partition(part, seed):
    """Sorts one partition (a list of blocks) on a worker: (counts, outside) over channels 0
    to CHANNELS - 1."""
    counts = numpy.zeros(CHANNELS, dtype=numpy.int64)
    outside = 0
    for block, count in part:
        channels = make_events(block, count, seed)
        inside = (channels >= 0) & (channels < CHANNELS)
        counts += numpy.bincount(channels[inside], minlength=CHANNELS)
        outside += int(channels.size - numpy.count_nonzero(inside))
    return counts, outside


def combine(*parts):
    """Partial spectra as one."""
    return (sum((c for c, _ in parts), numpy.zeros(CHANNELS, dtype=numpy.int64)),
            sum(k for _, k in parts))


def claim(name):
    """Checks the target and claims it for the merge: an open shared Filler on it, created
    (int32) when missing. Raises what is wrong with it before any work is done."""
    try:
        bases, ranges, _ = vv.describe(name)
    except FileNotFoundError:
        if not os.path.isdir(os.path.dirname(vv.resolve(name)) or "/"):
            raise
        vv.create(name, CHANNELS)
        bases, ranges = (0,), (CHANNELS,)
    # The sort's channels are 0 to CHANNELS - 1: a spectrum numbered otherwise cannot take
    # them, and is refused before the attach below gives it counts.
    if tuple(bases) != (0,) or tuple(ranges) != (CHANNELS,):
        raise ValueError("%s holds channels %s + %s; the sort fills 0 + %d"
                         % (vv.resolve(name), tuple(bases), tuple(ranges), CHANNELS))
    return vv.Filler(name, "shared").open()


def merge_into(filler, counts):
    """Adds counts through the open filler: (channels saturated, counts lost). A saturated
    channel is one that received counts and stands at its type's largest value."""
    lost = filler.add(counts)
    saturated = 0
    if lost:
        stored = vv.read(filler.name).counts
        if stored.dtype.kind in "iu":
            full = stored == numpy.iinfo(stored.dtype).max
        else:  # a float count that no longer grows by what was added
            full = stored + numpy.float32(1) == stored
        saturated = int(numpy.count_nonzero(full & (counts > 0)))
    return saturated, lost


def host_of(address):
    """The host part of a worker address such as tcp://10.1.2.3:40123."""
    return address.rsplit("://", 1)[-1].rsplit(":", 1)[0]


def partitions_of(events, partitions):
    """The blocks of the event stream dealt into partitions of whole blocks, in order."""
    all_blocks = blocks(events)
    n = len(all_blocks)
    return [all_blocks[p * n // partitions:(p + 1) * n // partitions] for p in range(partitions)]


def sort(client, events, partitions, seed):
    """Sorts events in partitions on the client's cluster: (counts, outside).

    The partial spectra of the partitions sorted on one host are summed there into that
    node's spectrum; only the node spectra travel to the client, which sums them."""
    from dask.distributed import wait

    parts = [client.submit(sort_partition, part, seed, pure=False)
             for part in partitions_of(events, partitions) if part]
    if not parts:
        return combine()
    wait(parts)
    holders = client.who_has(parts)
    by_host = {}
    for part in parts:
        workers = holders[part.key]
        # A part whose holders have all left is recomputed wherever the scheduler likes.
        group = by_host.setdefault(host_of(workers[0]) if workers else None, ([], set()))
        group[0].append(part)
        group[1].update(workers)
    # The hosts are a preference: a host whose workers leave does not hold the merge up.
    nodes = [client.submit(combine, *group, workers=sorted(workers) or None,
                           allow_other_workers=True, pure=False)
             for group, workers in by_host.values()]
    return combine(*client.gather(nodes))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, required=True, help="events in all")
    parser.add_argument("--partitions", type=int, required=True,
                        help="partitions of the events (the result does not depend on it)")
    parser.add_argument("--out", required=True,
                        help="spectrum to add the sort to: 1-D, channels 0 to %d, any element "
                             "type; its counts are added to, never replaced, and it is "
                             "created (int32) when missing" % (CHANNELS - 1))
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--seed", type=int, default=1, help="seed of the event generator")
    args = parser.parse_args(argv)
    if args.events < 0 or args.partitions < 1:
        parser.error("--events must be at least 0 and --partitions at least 1")
    try:
        filler = claim(args.out)
    except (OSError, ValueError) as e:
        parser.exit(2, "%s: %s\n" % (parser.prog, e))

    from dask.distributed import Client, LocalCluster

    try:
        if args.scheduler:
            client = Client(args.scheduler)
            cluster = None
        else:
            cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address=None)
            client = Client(cluster)
        try:
            counts, outside = sort(client, args.events, args.partitions, args.seed)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
        saturated, lost = merge_into(filler, counts)
    finally:
        filler.close()
    print("filled %d events into %s, %d outside" % (args.events, vv.resolve(args.out), outside))
    if lost:
        print("%d channels saturated, %d counts lost" % (saturated, lost))
    return 0


if __name__ == "__main__":
    sys.exit(main())
