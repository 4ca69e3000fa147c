"""_runners: where the tile tasks of a fit run.

Two runners with one interface, so the same tile plan runs on a Dask cluster
or in this process:
  DistributedRunner(client)  the tiles are read once and kept on the workers
                             (futures); each pass submits one task per tile
                             next to its data and gathers the results.
  SynchronousRunner()        Dask's synchronous scheduler in this process; the
                             reference that a cluster's result must equal.
Results always come back indexed by tile, so the caller decides the order in
which they are combined; the order in which tasks finish never matters.
"""

import uuid
import warnings


def _synchronous(*tasks):
    """dask.compute on the synchronous scheduler, chosen on purpose even when a
    distributed client exists in this process (Dask warns about that)."""
    import dask
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Running on a single-machine scheduler")
        return dask.compute(*tasks, scheduler="synchronous")


def _identity(value):
    return value


def _extra(per_tile, i):
    return () if per_tile is None else (per_tile[i],)


class SynchronousRunner:
    """Every task runs in this process, one after the other."""

    def persist(self, reads):
        return list(_synchronous(*reads))

    def broadcast(self, value):
        return value

    def map(self, name, fn, tiles, *args, per_tile=None):
        """[fn(tile, *args, per_tile[i]) for each tile i] (without per_tile[i] when
        per_tile is None), computed by Dask's synchronous scheduler."""
        import dask
        tasks = [dask.delayed(fn, pure=False)(t, *args, *_extra(per_tile, i))
                 for i, t in enumerate(tiles)]
        return list(_synchronous(*tasks))

    def map_unordered(self, name, fn, tiles, *args, per_tile=None):
        """Yields (tile index, result of the task of map) as each result is ready."""
        import dask
        for i, t in enumerate(tiles):
            task = dask.delayed(fn, pure=False)(t, *args, *_extra(per_tile, i))
            yield i, _synchronous(task)[0]

    def release(self, handles):
        pass


class DistributedRunner:
    """Tasks on a dask.distributed cluster, through the given Client."""

    def __init__(self, client):
        self.client = client
        self.run = uuid.uuid4().hex[:12]
        self._pass = 0

    def persist(self, reads):
        # One graph for all tiles: tiles of a dask array share their chunks' tasks.
        # A numpy picture's windows travel inside their tasks on purpose (so the
        # scheduler can recompute a lost one); Dask would warn about each.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Large object of size")
            return self.client.compute(reads)

    def broadcast(self, value):
        # The value as the result of a task that holds it: the tasks fetch it
        # from the worker that computed it (each worker once), and when that
        # worker is lost the scheduler computes it again from the task. Not
        # client.scatter(broadcast=True): a scattered value cannot be
        # recomputed, and the scatter itself fails when a worker dies just
        # before it, while the scheduler still counts it.
        self._pass += 1
        return self.client.submit(_identity, value, pure=False,
                                  key=f"patchclass-shared-{self.run}-{self._pass}")

    def _submit(self, name, fn, tiles, args, per_tile):
        self._pass += 1
        return [self.client.submit(fn, t, *args, *_extra(per_tile, i), pure=False,
                                   key=f"patchclass-{name}-{self.run}-{self._pass}-{i}")
                for i, t in enumerate(tiles)]

    def map(self, name, fn, tiles, *args, per_tile=None):
        futures = self._submit(name, fn, tiles, args, per_tile)
        try:
            return self.client.gather(futures)
        finally:
            self.client.cancel(futures)

    def map_unordered(self, name, fn, tiles, *args, per_tile=None):
        from distributed import as_completed
        futures = self._submit(name, fn, tiles, args, per_tile)
        index = {f.key: i for i, f in enumerate(futures)}
        try:
            for future in as_completed(futures):
                i = index[future.key]
                result = future.result()
                futures[i] = None  # the client forgets the result once it is handed on
                yield i, result
        finally:
            self.client.cancel([f for f in futures if f is not None])

    def release(self, handles):
        self.client.cancel(list(handles) if isinstance(handles, (list, tuple)) else [handles])
