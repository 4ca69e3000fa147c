"""_files: classifying many pictures, one Dask task per picture.

Each task reads one picture, fits the mixture to it and writes its files
(noisy.png, patchmap.png, labels.npy, summary.json) into OUT/<stem>/ as one
result set: staged in a folder of its own and put in place whole, so a task
that is retried or runs twice leaves either the old or a new complete set,
never a torn or mixed one. A failing picture becomes a failure row and does not
stop the others. The client proves OUT writable before any task is
submitted, draws a progress bar over the pictures and writes OUT/summary.csv
(one row per input, in input order) when all are done, or when the run is
interrupted (the pictures not done then have status "interrupted").
"""

import contextlib
import csv
import errno
import io
import json
import math
import os
import sys
import time

import numpy as np

from .. import COMPONENT_NAMES, _image
from .._fit import _check_iterations
from ._palette import label_colours

# The files of one picture's result set; summary.json is written last.
SET_FILES = ("noisy.png", "patchmap.png", "labels.npy", "summary.json")
CSV_COLUMNS = (["file", "size", "sigma", "sigma_estimated", "seconds", "status", "message"]
               + [f"share {name}" for name in COMPONENT_NAMES])


def stem_of(path):
    name = os.path.basename(os.fspath(path).rstrip("/"))
    stem, _ = os.path.splitext(name)
    return stem


def check_stems(paths):
    """Refuses inputs whose result sets would share a folder (same stem), or
    take the place of OUT/summary.csv."""
    seen = {}
    for p in paths:
        stem = stem_of(p)
        if not stem or stem.startswith("."):
            raise ValueError(f"{os.fspath(p)!r}: cannot name a result folder after it "
                             "(empty or hidden stem)")
        if stem == "summary.csv":  # "summary.csv.png": its folder would be the table's place
            raise ValueError(f"{os.fspath(p)!r} would write its result set where the table "
                             "summary.csv goes; rename it")
        if stem in seen:
            raise ValueError(f"{os.fspath(seen[stem])!r} and {os.fspath(p)!r} would both "
                             f"write {stem}/; rename one of them")
        seen[stem] = p


class Interrupted(KeyboardInterrupt):
    """classify_files stopped by KeyboardInterrupt. summaries: every input's
    row as in summary.csv (status "interrupted" for the pictures not done);
    table_error: why summary.csv could not be written, or None."""

    def __init__(self, summaries, table_error=None):
        super().__init__("interrupted")
        self.summaries, self.table_error = summaries, table_error


def _advice(code):
    if code in (errno.ENOSPC, errno.EDQUOT):
        return "free some space there or choose another output folder"
    if code in (errno.EROFS, errno.EACCES, errno.EPERM):
        return "choose an output folder that can be written"
    if code == errno.ENOTDIR:
        return "a part of that path is a file, not a folder: choose another output folder"
    return "check the output folder"


class WriteError(OSError):
    """A failed write; str() is the message alone (no "[Errno N]")."""

    def __str__(self):
        return self.strerror


def write_error(shown, exc, advise=False):
    """WriteError "could not write SHOWN: <the system's reason>" for the
    failed write `exc` of the file shown (named as the user sees it), with
    what to do about it when `advise`."""
    reason = os.strerror(exc.errno) if exc.errno else str(exc)
    advice = f"; {_advice(exc.errno)}" if advise else ""
    return WriteError(exc.errno, f"could not write {shown}: {reason}{advice}")


@contextlib.contextmanager
def naming_failures(shown, advise=False):
    """An OSError inside becomes write_error(shown, ...)."""
    try:
        yield
    except OSError as exc:
        raise write_error(shown, exc, advise) from None


# The library's rule for sigma: finite, > 0 and with a normal finite square
# (the density divides by sigma^2 and takes its logarithm).
SIGMA_RANGE = (math.sqrt(sys.float_info.min), math.sqrt(sys.float_info.max))


def sigma_usable(sigma):
    """Whether the library takes this (finite, > 0) sigma: 1e-300 it refuses."""
    return sigma * sigma >= sys.float_info.min and math.isfinite(sigma * sigma)


def check_output_folder(output_dir):
    """Makes output_dir if needed and proves it writable by making and
    discarding a temporary of its summary.csv; OSError "could not write
    OUT/summary.csv: ..." otherwise."""
    from .._resultset import Temporary
    target = os.path.join(os.fspath(output_dir), "summary.csv")
    with naming_failures(target, advise=True):
        try:
            os.makedirs(output_dir, exist_ok=True)
        except FileExistsError:  # output_dir is a file
            raise OSError(errno.ENOTDIR, "") from None
        Temporary(target).discard()


def complete_set(output_dir, path):
    """The summary of OUT/<stem>/ when it holds a whole result set made from
    this same input: its recorded absolute path is the input's, and so are
    the size and modification time it recorded. None otherwise (a summary
    that records no path cannot tell, and its picture is classified again)."""
    folder = os.path.join(output_dir, stem_of(path))
    try:
        for name in SET_FILES:
            if os.path.getsize(os.path.join(folder, name)) == 0:
                return None
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
        now = os.stat(path)
    except (OSError, ValueError):
        return None
    if not isinstance(summary, dict) or summary.get("status") != "ok":
        return None
    if summary.get("input_path") != os.path.realpath(path):
        return None
    for key, value in (("input_size", now.st_size), ("input_mtime_ns", now.st_mtime_ns)):
        if key in summary and summary[key] != value:
            return None
    return summary


def _summary(shown, source, image_shape, result, iterations, seconds):
    counts = result.component_counts
    total = int(counts.sum())
    path, st = source
    return {
        "input": os.fspath(shown),
        # What --resume compares to tell this picture from another of the same stem.
        "input_path": path, "input_size": int(st.st_size), "input_mtime_ns": int(st.st_mtime_ns),
        "status": "ok",
        "height": int(image_shape[0]), "width": int(image_shape[1]),
        "rows": int(result.labels.shape[0]), "cols": int(result.labels.shape[1]),
        "sigma": float(result.sigma),
        "sigma_estimated": bool(result.sigma_estimated),
        "iterations": int(iterations),
        "seconds": round(float(seconds), 3),
        "component_counts": {name: int(c) for name, c in zip(COMPONENT_NAMES, counts)},
        "component_shares": {name: (float(c) / total if total else 0.0)
                             for name, c in zip(COMPONENT_NAMES, counts)},
        "fallback_count": result.fallback_count,
    }


def classify_one(path, output_dir, sigma=None, iterations=5, shown=None, shown_out=None):
    """One picture into OUT/<stem>/ as a result set. Returns the summary dict
    ("input" is `shown`, default path); a failure is returned as
    {"input", "status": "failed", "message"}, not raised. A failed write is
    "could not write OUT/<stem>/<file>: ..." with OUT as `shown_out`
    (default output_dir)."""
    shown = os.fspath(path) if shown is None else shown
    shown_out = os.fspath(output_dir) if shown_out is None else shown_out
    import patchclass
    from .._resultset import ResultSet

    start = time.perf_counter()
    try:
        # Taken before reading: a change while the picture is read shows on --resume.
        try:
            source = os.path.realpath(path), os.stat(path)
        except OSError as exc:  # one line like read_image's, not "[Errno 2] ..."
            raise OSError(f"cannot read {os.fspath(path)}: "
                          f"{os.strerror(exc.errno) if exc.errno else exc}") from None
        image = patchclass.read_image(path)  # gray float64 on the 0 ... 255 scale
        # sigma=None: the library estimates the noise level (and floors it as it does
        # for every automatic sigma); result.sigma is the level used.
        result = patchclass.fit(image, sigma=sigma, iterations=iterations, data_range=255.0)
        folder = os.path.join(shown_out, stem_of(path), "")

        def writing(file=""):
            return naming_failures(folder + file, advise=True)

        with writing():
            rs = ResultSet(output_dir, stem_of(path))
        with rs:
            # The pictures patchclass.fit(output_dir=) would write, without its INFO
            # lines (every worker's standard output would carry them).
            with writing("noisy.png"):
                patchclass.write_png(rs.path("noisy.png"), image)
                rs.add("noisy.png")
            with writing("patchmap.png"):
                patchclass.write_png(rs.path("patchmap.png"), label_colours()[result.labels])
                rs.add("patchmap.png")
            npy = io.BytesIO()
            np.save(npy, result.labels)
            with writing("labels.npy"):
                rs.write_bytes("labels.npy", npy.getvalue())
            summary = _summary(shown, source, image.shape, result, iterations,
                               time.perf_counter() - start)
            with writing("summary.json"):
                rs.write_bytes("summary.json", json.dumps(summary, indent=1).encode("utf-8"))
            with writing():
                rs.commit()
        return summary
    except Exception as exc:  # the picture fails, the batch goes on
        message = " ".join(str(exc).split()) or type(exc).__name__
        return {"input": shown, "status": "failed", "message": message,
                "seconds": round(time.perf_counter() - start, 3)}


def _csv_row(summary):
    row = {"file": summary.get("input", ""), "status": summary.get("status", ""),
           "message": summary.get("message", ""), "seconds": summary.get("seconds", "")}
    if "height" in summary:
        row["size"] = f"{summary['width']}x{summary['height']}"
        row["sigma"] = f"{summary['sigma']:.6g}"
        row["sigma_estimated"] = "yes" if summary.get("sigma_estimated") else "no"
        for name in COMPONENT_NAMES:
            row[f"share {name}"] = f"{summary['component_shares'].get(name, 0.0):.6f}"
    return row


def write_summary_csv(output_dir, summaries):
    """OUT/summary.csv, one row per summary, replaced whole."""
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=CSV_COLUMNS, restval="", lineterminator="\n")
    writer.writeheader()
    for s in summaries:
        writer.writerow(_csv_row(s))
    target = os.path.join(output_dir, "summary.csv")
    from .._resultset import Temporary
    with naming_failures(target, advise=True), Temporary(target) as temp:
        # A file name that is not UTF-8 is written as the bytes it has.
        with open(temp.path, "w", encoding="utf-8", errors="surrogateescape",
                  newline="") as f:
            f.write(text.getvalue())
        temp.commit()
    return target


class _Bar:
    """A progress bar over the pictures on standard error (plain lines when not a terminal)."""

    def __init__(self, total, stream=None):
        self.total, self.done, self.failed = total, 0, 0
        self.stream = stream if stream is not None else sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.start = time.monotonic()

    def step(self, summary):
        self.done += 1
        self.failed += summary.get("status") == "failed"
        elapsed = time.monotonic() - self.start
        if self.tty:
            width = 30
            filled = width * self.done // max(self.total, 1)
            eta = elapsed / self.done * (self.total - self.done)
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/"
                              f"{self.total} pictures, {self.failed} failed, "
                              f"{elapsed:.0f} s elapsed, ~{eta:.0f} s left ")
            if self.done == self.total:
                self.stream.write("\n")
        else:
            self.stream.write(f"{self.done}/{self.total} {summary.get('status')}: "
                              f"{summary.get('input')}"
                              f"{': ' + summary['message'] if summary.get('message') else ''}\n")
        self.stream.flush()

    def stop(self):
        """Ends a bar left part-drawn (the run was interrupted) with its line."""
        if self.tty and 0 < self.done < self.total:
            self.stream.write("\n")
            self.stream.flush()


def classify_files(paths, output_dir, client=None, sigma=None, iterations=5, resume=False,
                   progress=True):
    """Classifies each picture of paths into output_dir/<stem>/, one task per picture.

    client: a dask.distributed Client (None: Dask's synchronous scheduler in this
    process). sigma: noise level in each picture's units, or None to estimate it
    per picture. resume: skip pictures whose result set is already complete.
    progress: draw a bar over the pictures on standard error.
    Proves output_dir writable before any task is submitted (OSError "could not
    write OUT/summary.csv: ..." otherwise), writes output_dir/summary.csv and
    returns the list of per-picture summaries (input order); each has "status"
    "ok", "skipped" (complete from an earlier run of the same input) or "failed"
    with "message". On KeyboardInterrupt summary.csv is written all the same,
    the pictures not done with status "interrupted", and Interrupted (a
    KeyboardInterrupt) is raised with those rows."""
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("no input pictures given")
    check_stems(paths)
    iterations = _check_iterations(iterations)
    sigma = _image.check_sigma(sigma)
    if sigma is not None and not sigma_usable(sigma):
        # Refused by the library in every task: refused here, before any.
        raise ValueError(f"sigma must be between {SIGMA_RANGE[0]:.3g} and {SIGMA_RANGE[1]:.3g} "
                         f"(its square a normal double), got {sigma:g}")
    check_output_folder(output_dir)
    from .._resultset import place_refusal, remove_leftovers
    summaries = [None] * len(paths)
    bar = None
    try:
        # Staging folders and summary.csv temporaries of runs that died.
        remove_leftovers(output_dir, ("summary.csv",))
        todo = []
        for i, p in enumerate(paths):
            # a folder (or file) of the user's carries this input's name:
            # refused before any work, and left as it is
            refusal = place_refusal(os.path.join(os.fspath(output_dir), stem_of(p)))
            if refusal is not None:
                summaries[i] = {"input": p, "status": "failed", "message": refusal.strerror}
                continue
            done = complete_set(output_dir, p) if resume else None
            if done is not None:
                summaries[i] = dict(done, input=p, status="skipped")
            else:
                todo.append(i)
        bar = _Bar(len(todo)) if progress and todo else None
        started = time.time()
        for i, summary in _run(client, todo, paths, output_dir, sigma, iterations):
            summaries[i] = summary
            if bar:
                bar.step(summary)
        _found_after_all(output_dir, summaries, started)
        # Inside the try: an interrupt while the table is written writes it again.
        write_summary_csv(output_dir, summaries)
    except KeyboardInterrupt:
        if bar:
            bar.stop()
        for i, s in enumerate(summaries):
            if s is None:
                summaries[i] = {"input": paths[i], "status": "interrupted",
                                "message": "the run was interrupted before this picture was done"}
            else:
                s.pop("lost", None)
        try:
            write_summary_csv(output_dir, summaries)
        except OSError as exc:
            raise Interrupted(summaries, str(exc)) from None
        raise Interrupted(summaries) from None
    return summaries


def _found_after_all(output_dir, summaries, since):
    """A task lost with the connection to the scheduler may still have run to
    its end on its worker: the rows of those whose whole set from that same
    input was put in place during this run (after `since`) say "ok"."""
    for i, s in enumerate(summaries):
        if not s.pop("lost", False):
            continue
        done = complete_set(output_dir, s["input"])
        try:
            fresh = os.stat(os.path.join(output_dir, stem_of(s["input"]),
                                         "summary.json")).st_mtime >= since
        except OSError:
            fresh = False
        if done is not None and fresh:
            summaries[i] = dict(done, input=s["input"], status="ok")


def _key_text(name):
    """name as valid UTF-8 for a task key (the scheduler's messages are
    msgpack, which refuses the surrogates that stand for the bytes of a file
    name that is not UTF-8)."""
    return os.fsencode(name).decode("utf-8", "replace")


def _run(client, todo, paths, output_dir, sigma, iterations):
    """Yields (input index, summary) as the pictures finish."""
    # Workers get absolute paths (their working folder need not be ours); the
    # rows keep the names as given.
    out, shown_out = os.path.abspath(output_dir), os.fspath(output_dir)
    if client is None:
        import dask
        for i in todo:
            task = dask.delayed(classify_one, pure=False)(os.path.abspath(paths[i]), out, sigma,
                                                          iterations, paths[i], shown_out)
            yield i, dask.compute(task, scheduler="synchronous")[0]
        return
    from concurrent.futures import CancelledError
    from distributed import as_completed
    futures = {client.submit(classify_one, os.path.abspath(paths[i]), out, sigma, iterations,
                             paths[i], shown_out, pure=False,
                             key=f"patchclass-picture-{_key_text(stem_of(paths[i]))}-"
                             f"{os.urandom(4).hex()}"): i for i in todo}
    try:
        for future in as_completed(list(futures)):
            i = futures[future]
            try:
                summary = future.result()
            except CancelledError:  # str() is only the task's key
                why = ("its task was cancelled on the cluster" if client.status == "running"
                       else "the connection to the scheduler was lost before it was done")
                summary = {"input": paths[i], "status": "failed", "lost": True, "message": why}
            except Exception as exc:  # the task itself was lost (e.g. its worker kept dying)
                summary = {"input": paths[i], "status": "failed",
                           "message": " ".join(str(exc).split()) or type(exc).__name__}
            yield i, summary
    finally:
        # Stopped early (interrupted): the pictures not started do not start.
        # Only as far as the scheduler can be told: without it, cancel()
        # waits for the client's reconnection and then raises.
        with contextlib.suppress(Exception):
            client.cancel(list(futures))
