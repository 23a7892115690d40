#!/usr/bin/python3
"""A distributed sort on Dask: partitions of events sorted on workers, merged into a spectrum.

    dask_sort.py --events N --partitions P --out NAME [--scheduler ADDRESS]

Each partition makes its events from its own seed (the same events on any worker, every
time) and is sorted on a worker into a partial spectrum: a private array of counts and the
number of events that fell outside. The partial spectra of each host are summed on that host
into its node spectrum, so the client receives one array per host however many partitions
there are; their total is added into the spectrum NAME (created when missing) under an
exclusive fill claim, so that no sorter fills it meanwhile. Prints "filled N events, K
outside".

Without --scheduler a LocalCluster of 2 worker processes on 127.0.0.1 does the work; with it,
the scheduler at ADDRESS (tcp://host:8786) and its workers, on as many hosts as you have.
Workers need only numpy; the client needs this package and the C library.
"""

import argparse
import sys

import numpy

import varavodededor as vv

CHANNELS = 4096
# A source of three lines (channel, width, share) over a falling background.
LINES = ((1324, 3.0, 0.10), (2346, 3.5, 0.05), (2664, 3.8, 0.05))


def make_events(partition, count, seed):
    """The events of one partition: channel numbers, some beyond the spectrum at both ends."""
    rng = numpy.random.default_rng([seed, partition])
    shares = [share for _, _, share in LINES]
    kind = rng.choice(len(LINES) + 1, size=count, p=shares + [1 - sum(shares)])
    channels = numpy.empty(count)
    for i, (centre, width, _) in enumerate(LINES):
        picked = kind == i
        channels[picked] = rng.normal(centre, width, picked.sum())
    background = kind == len(LINES)
    channels[background] = rng.exponential(1200.0, background.sum()) - 20.0
    return numpy.floor(channels).astype(numpy.int64)


def sort_partition(partition, count, seed):
    """Sorts one partition on a worker: (counts, outside) over channels 0 to CHANNELS - 1."""
    channels = make_events(partition, count, seed)
    inside = (channels >= 0) & (channels < CHANNELS)
    counts = numpy.bincount(channels[inside], minlength=CHANNELS)
    return counts, int(channels.size - numpy.count_nonzero(inside))


def combine(*parts):
    """Partial spectra as one."""
    return sum(c for c, _ in parts), sum(k for _, k in parts)


def merge_into(name, counts):
    """Adds counts into the spectrum name, creating it when missing. The exclusive claim keeps
    every other filler out between the read and the write; counts saturate at the stored
    type's largest value, as fills do."""
    try:
        bases, ranges, _ = vv.describe(name)
    except FileNotFoundError:
        vv.create(name, CHANNELS)
        bases, ranges = (0,), (CHANNELS,)
    # The sort's channels are 0 to CHANNELS - 1: a spectrum numbered otherwise cannot take
    # them, and is refused before the claim below gives it counts.
    if tuple(bases) != (0,) or tuple(ranges) != counts.shape:
        raise ValueError("%s holds channels %s + %s, the sort 0 + %d"
                         % (name, tuple(bases), tuple(ranges), counts.size))
    with vv.Filler(name, "exclusive"):
        stored = vv.read(name).counts
        total = stored.astype(numpy.float64) + counts
        if stored.dtype.kind in "iu":
            total = numpy.minimum(total, numpy.iinfo(stored.dtype).max)
        vv.write(name, total.astype(stored.dtype))


def host_of(address):
    """The host part of a worker address such as tcp://10.1.2.3:40123."""
    return address.rsplit("://", 1)[-1].rsplit(":", 1)[0]


def sort(client, events, partitions, seed):
    """Sorts events in partitions on the client's cluster: (counts, outside).

    The partial spectra of the partitions sorted on one host are summed there into that
    node's spectrum; only the node spectra travel to the client, which sums them."""
    from dask.distributed import wait

    sizes = [events // partitions + (p < events % partitions) for p in range(partitions)]
    parts = [client.submit(sort_partition, p, n, seed, pure=False) for p, n in enumerate(sizes)]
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
    parser.add_argument("--partitions", type=int, required=True, help="partitions of the events")
    parser.add_argument("--out", required=True, help="spectrum to add the sort into")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--seed", type=int, default=1, help="seed of the event generator")
    args = parser.parse_args(argv)
    if args.events < 0 or args.partitions < 1:
        parser.error("--events must be at least 0 and --partitions at least 1")

    from dask.distributed import Client, LocalCluster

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
    merge_into(args.out, counts)
    print("filled %d events, %d outside" % (args.events, outside))
    return 0


if __name__ == "__main__":
    sys.exit(main())
