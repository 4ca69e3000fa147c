"""patchclass.distributed: many pictures, or one huge picture, on a Dask cluster.

    from distributed import Client, LocalCluster
    import patchclass.distributed as pd
    client = Client(LocalCluster(n_workers=4, threads_per_worker=1))
    pd.classify_files(["a.png", "b.png"], "out", client=client)   # one task per picture
    result = pd.fit("scene.tif", client, tile=2048, output="labels.npy")

classify_files runs one task per picture and writes each picture's files into
OUT/<stem>/ as one result set, plus OUT/summary.csv. fit runs EM on one
picture cut into tiles of patch positions: the workers compute each tile's
statistics under the current mixture, the client adds them in tile order and
updates the mixture, so the result is the same on any number of workers.
`python3 -m patchclass.distributed IN... --scheduler ADDRESS|local[:N]
--output-dir OUT` is the command line of classify_files.

Dask is imported only when one of these functions runs.
"""

import gc
import logging
import os

from ._fit import FitResult, fit
from ._files import Interrupted, classify_files
from ._tiles import TilePlan

__all__ = ["fit", "classify_files", "FitResult", "TilePlan", "Interrupted", "connect"]

# The most worker processes connect("local:N") starts: far more than one
# machine runs usefully, and the same on every machine.
MAX_LOCAL_WORKERS = 1024


def _local_workers(scheduler):
    """The worker count of "local" / "local:N" (N defaults to the number of
    cores), or None for a scheduler address. ValueError for a count that is
    not a whole number from 1 to MAX_LOCAL_WORKERS."""
    if not (scheduler == "local" or scheduler.startswith("local:")):
        return None
    count = scheduler[len("local:"):]
    if not count:
        return os.cpu_count() or 1
    # ASCII digits only: "²".isdigit() is true but int() refuses it.
    if not (count.isascii() and count.isdigit()) or int(count) < 1:
        raise ValueError(f"--scheduler local:N needs a worker count N >= 1, got {scheduler!r}")
    n_workers = int(count)
    # A count far beyond any machine would try to start that many
    # interpreters (local:10**20 runs out of memory building the cluster's
    # table of workers before it starts any).
    if n_workers > MAX_LOCAL_WORKERS:
        raise ValueError(f"--scheduler local:N starts N worker processes on this machine, at "
                         f"most {MAX_LOCAL_WORKERS}, got {scheduler!r}")
    return n_workers


def _new_client(*args, **kwargs):
    """distributed.Client(*args, **kwargs), after a garbage collection. A
    Client whose start failed (an address that is not one, a scheduler that
    did not answer) lingers in a reference cycle until a collection, and its
    __del__ then stops its IO loop under a lock distributed shares between
    all clients. When that collection happens in the thread a new Client
    starts its loop in, the new Client holds the lock while it waits for the
    thread, and both wait for ever (seen: a second connect() in one process
    after a refused address hung). Collected here first, such a Client is
    closed in the caller's thread while nobody holds the lock."""
    from distributed import Client
    gc.collect()
    return Client(*args, **kwargs)


def connect(scheduler):
    """A Client for "local" / "local:N" (a LocalCluster of N single-threaded worker
    processes; N defaults to the number of cores) or a scheduler address
    ("tcp://host:8786"). The caller closes it (client.close(), and for a local
    cluster client.cluster.close())."""
    from distributed import LocalCluster
    n_workers = _local_workers(scheduler)
    if n_workers is not None:
        # Quiet logs: a failing picture is reported in its row, and the
        # workers' complaints while the cluster shuts down are noise.
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=logging.CRITICAL)
        return _new_client(cluster)
    return _new_client(scheduler, timeout="20s")
