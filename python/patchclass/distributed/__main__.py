"""python3 -m patchclass.distributed: classify many pictures on a Dask cluster.

    python3 -m patchclass.distributed a.png b.tif ... --scheduler local:4 --output-dir OUT
    python3 -m patchclass.distributed IN... --scheduler tcp://host:8786 --output-dir OUT --resume

Exit status: 0 when every picture succeeded (or was complete already with
--resume), 1 when one or more failed (see OUT/summary.csv) or OUT cannot be
written, 2 for a usage error, 130 / 143 when interrupted by SIGINT / SIGTERM
(the finished result sets stay, summary.csv lists every picture, those not
done as "interrupted", and the cluster is closed).
"""

import argparse
import contextlib
import logging
import math
import os
import signal
import sys
import time


class _Signals:
    """While active, SIGINT and SIGTERM raise KeyboardInterrupt in the main
    thread, the first one only; `name` says which came. After hold() a
    signal is only noted: what runs then must finish (closing the cluster)."""

    def __init__(self):
        self.name = None
        self._holding = False
        self._old = {}

    def __enter__(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._old[sig] = signal.signal(sig, self._caught)
        return self

    def __exit__(self, *exc):
        for sig, old in self._old.items():
            signal.signal(sig, old)
        return False

    def _caught(self, signum, frame):
        if self.name is not None:
            return
        self.name = signal.Signals(signum).name
        if not self._holding:
            raise KeyboardInterrupt

    def hold(self):
        self._holding = True

    @contextlib.contextmanager
    def starting_cluster(self, local=True):
        """While a local cluster starts (a half-started one cannot be closed):
        SIGTERM is noted and raised when it has started; SIGINT is ignored,
        so the worker processes of a local cluster are started ignoring it
        too, and a Ctrl-C at the terminal, which reaches its whole process
        group, is handled by this process alone. Connecting to a remote
        scheduler starts no process and can take its whole timeout: both
        signals stop it at once."""
        if not local:
            yield
            return
        self._holding = True
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, self._caught)
            self._holding = False
        if self.name is not None:
            raise KeyboardInterrupt


class _NoCluster(Exception):
    """No client: the scheduler cannot be reached or its address is not one."""


def _no_cluster(scheduler, local, exc):
    """The one line for a client that could not be had."""
    reason = " ".join(str(exc).split()) or type(exc).__name__
    if local:
        return f"cannot start a local cluster ({scheduler}): {reason}"
    if isinstance(exc, OSError):
        return (f"cannot reach the scheduler {scheduler!r}: {reason}; start one with "
                "'dask scheduler' or use --scheduler local")
    # "missing port number in address", "unknown address scheme", no module for ucx://...
    return (f"cannot use the scheduler address {scheduler!r}: {reason}; give "
            "--scheduler tcp://HOST:PORT or local[:N]")


def _close(client):
    cluster = getattr(client, "cluster", None)
    client.close()
    if cluster is not None:
        cluster.close()


def _finished_meanwhile(out, summaries, since):
    """Marks "ok" the interrupted rows whose whole set from that same input was
    put in place by this run (written after `since`, a time.time()); returns
    how many."""
    from ._files import complete_set, stem_of
    found = 0
    for i, s in enumerate(summaries):
        if s["status"] == "interrupted":
            done = complete_set(out, s["input"])
            try:
                fresh = os.stat(os.path.join(out, stem_of(s["input"]), "summary.json")).st_mtime
            except OSError:
                continue
            if done is not None and fresh >= since:
                summaries[i] = dict(done, input=s["input"], status="ok")
                found += 1
    return found


def _in_cli_terms(message):
    """A library or API message in this program's words: their advice "give
    sigma explicitly" (the C library) or "give sigma=" (the tiled fit) is the
    --sigma option here. summary.csv keeps the message as the API gives it."""
    for advice in ("give sigma explicitly", "give sigma="):
        if message.endswith(advice):
            return message[:-len(advice)] + "give the noise level with --sigma S"
    return message


def _interrupted(name, out, summaries, table_error):
    """The one line saying what an interrupted run kept."""
    if summaries is None:
        return (f"patchclass-dask: interrupted ({name}) before any picture was started; "
                "no picture was classified")
    done = [s for s in summaries if s["status"] != "interrupted"]
    failed = sum(s["status"] == "failed" for s in done)
    table = (f"summary.csv not written ({table_error})" if table_error else
             f"table in {os.path.join(out, 'summary.csv')}")
    return (f"patchclass-dask: interrupted ({name}); {len(done)} of {len(summaries)} pictures "
            f"done ({failed} failed), their result sets kept in {out}; {table}; run again with "
            "--resume to do the rest")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="patchclass-dask",
        description="Classifies the 7 x 7 patches of many pictures, one Dask task per picture. "
                    "Each picture's files go to OUT/<stem>/ as one result set; OUT/summary.csv "
                    "lists every picture with its size, sigma, time, status and component shares.")
    parser.add_argument("inputs", nargs="+", metavar="IN", help="pictures to classify")
    parser.add_argument("--scheduler", required=True, metavar="ADDRESS|local[:N]",
                        help="a Dask scheduler address (tcp://host:8786), or local[:N] for a "
                             "local cluster of N worker processes (default: one per core)")
    parser.add_argument("--output-dir", required=True, metavar="OUT", help="output folder")
    parser.add_argument("--sigma", type=float, default=None,
                        help="noise level in the pictures' units (default: estimated per picture)")
    parser.add_argument("--iterations", type=int, default=5, help="EM iterations (default 5)")
    parser.add_argument("--resume", action="store_true",
                        help="skip pictures whose result set in OUT is already complete and "
                             "was made from the same input file")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    # The last line names OUT: a name that is not UTF-8 is printed as its
    # bytes (standard error does the same with backslashes) instead of failing.
    with contextlib.suppress(AttributeError, ValueError):
        sys.stdout.reconfigure(errors="surrogateescape")

    from . import _local_workers, classify_files, connect
    from ._files import (SIGMA_RANGE, Interrupted, check_output_folder, check_stems,
                         sigma_usable, write_summary_csv)
    from .._image import INT_MAX
    from .._resultset import remove_leftovers
    try:
        check_stems(args.inputs)
        if args.iterations < 1:
            raise ValueError(f"--iterations must be >= 1, got {args.iterations}")
        if args.iterations > INT_MAX:  # the library counts them in a C int
            raise ValueError(f"--iterations must be at most {INT_MAX}, got {args.iterations}")
        if args.sigma is not None and not (math.isfinite(args.sigma) and args.sigma > 0):
            raise ValueError(f"--sigma must be a finite number > 0, got {args.sigma:g}")
        if args.sigma is not None and not sigma_usable(args.sigma):
            raise ValueError(f"--sigma must be between {SIGMA_RANGE[0]:.3g} and "
                             f"{SIGMA_RANGE[1]:.3g} (its square a normal double), "
                             f"got {args.sigma:g}")
        if not args.output_dir:
            raise ValueError("--output-dir must name a folder, got ''")
        local = _local_workers(args.scheduler) is not None
    except ValueError as exc:
        print(f"patchclass-dask: {exc}", file=sys.stderr)
        return 2
    if not local:
        # The client's logs quieted as connect() quiets a local cluster's: a
        # lost scheduler is told in the rows and one line, not in log records
        # with tracebacks. (Importing distributed sets up its log handlers.)
        # Its coroutines that die with the connection log under "asyncio.*",
        # which would reach Python's last-resort handler.
        from distributed.utils import silence_logging
        silence_logging(logging.CRITICAL)
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        check_output_folder(args.output_dir)  # before a cluster is started for nothing
    except OSError as exc:
        print(f"patchclass-dask: {exc}", file=sys.stderr)
        return 1
    summaries = table_error = status = client = None
    started = time.time()
    with _Signals() as signals:
        try:
            with signals.starting_cluster(local):
                try:
                    client = connect(args.scheduler)
                except Exception as exc:
                    raise _NoCluster(_no_cluster(args.scheduler, local, exc)) from None
            summaries = classify_files(args.inputs, args.output_dir, client=client,
                                       sigma=args.sigma, iterations=args.iterations,
                                       resume=args.resume, progress=not args.quiet)
        except Interrupted as exc:
            summaries, table_error = exc.summaries, exc.table_error
        except KeyboardInterrupt:  # before classify_files began
            pass
        except _NoCluster as exc:
            print(f"patchclass-dask: {exc}", file=sys.stderr)
            status = 2
        except (ValueError, OSError) as exc:
            print(f"patchclass-dask: {exc}", file=sys.stderr)
            status = 1
        finally:
            signals.hold()
            if client is not None:
                _close(client)
        if signals.name is not None:
            # The tasks that were running on a local cluster died with its
            # workers: their staging folders are free now.
            remove_leftovers(args.output_dir, ("summary.csv",))
            # Tasks already running when the interrupt came may have put their
            # sets in place while the cluster closed: the table says so.
            if summaries is not None:
                later = _finished_meanwhile(args.output_dir, summaries, started)
                if later:
                    try:
                        write_summary_csv(args.output_dir, summaries)
                        table_error = None
                    except OSError as exc:
                        table_error = str(exc)
            print(_interrupted(signals.name, args.output_dir, summaries, table_error),
                  file=sys.stderr)
            return 128 + getattr(signal, signals.name)
        if status is not None:
            return status
        failed = [s for s in summaries if s["status"] == "failed"]
        for s in failed:
            print(f"patchclass-dask: failed: {s['input']}: {_in_cli_terms(s['message'])}",
                  file=sys.stderr)
        done = len(summaries) - len(failed)
        print(f"patchclass-dask: {done} of {len(summaries)} pictures done, {len(failed)} "
              f"failed; table in {args.output_dir}/summary.csv")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
