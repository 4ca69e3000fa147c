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

import logging
import os

from ._fit import FitResult, fit
from ._files import Interrupted, classify_files
from ._tiles import TilePlan

__all__ = ["fit", "classify_files", "FitResult", "TilePlan", "Interrupted", "connect"]


def connect(scheduler):
    """A Client for "local" / "local:N" (a LocalCluster of N single-threaded worker
    processes; N defaults to the number of cores) or a scheduler address
    ("tcp://host:8786"). The caller closes it (client.close(), and for a local
    cluster client.cluster.close())."""
    from distributed import Client, LocalCluster
    if scheduler == "local" or scheduler.startswith("local:"):
        count = scheduler[len("local:"):] if scheduler.startswith("local:") else ""
        if count:
            if not count.isdigit() or int(count) < 1:
                raise ValueError(f"--scheduler local:N needs a worker count N >= 1, got "
                                 f"{scheduler!r}")
            n_workers = int(count)
        else:
            n_workers = os.cpu_count() or 1
        # Quiet logs: a failing picture is reported in its row, and the
        # workers' complaints while the cluster shuts down are noise.
        cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=logging.CRITICAL)
        return Client(cluster)
    return Client(scheduler, timeout="20s")



