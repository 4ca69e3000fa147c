"""_files: classifying many pictures, one Dask task per picture.

Each task reads one picture, fits the mixture to it and writes its files
(noisy.png, patchmap.png, labels.npy, summary.json) into OUT/<stem>/ as one
result set: staged in a folder of its own and put in place whole, so a task
that is retried or runs twice leaves either the old or a new complete set,
never a torn or mixed one. A failing picture becomes a failure row and does not
stop the others. The client draws a progress bar over the pictures and writes
OUT/summary.csv (one row per input, in input order) when all are done.
"""

import csv
import io
import json
import os
import sys
import time

import numpy as np

from .. import COMPONENT_NAMES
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
    """Refuses inputs whose result sets would share a folder (same stem)."""
    seen = {}
    for p in paths:
        stem = stem_of(p)
        if not stem or stem.startswith("."):
            raise ValueError(f"{os.fspath(p)!r}: cannot name a result folder after it "
                             "(empty or hidden stem)")
        if stem in seen:
            raise ValueError(f"{os.fspath(seen[stem])!r} and {os.fspath(p)!r} would both "
                             f"write {stem}/; rename one of them")
        seen[stem] = p


def complete_set(output_dir, stem):
    """The summary of OUT/<stem>/ when it holds a whole result set, else None."""
    folder = os.path.join(output_dir, stem)
    try:
        for name in SET_FILES:
            if os.path.getsize(os.path.join(folder, name)) == 0:
                return None
        with open(os.path.join(folder, "summary.json"), encoding="utf-8") as f:
            summary = json.load(f)
    except (OSError, ValueError):
        return None
    return summary if isinstance(summary, dict) and summary.get("status") == "ok" else None


def _summary(path, image_shape, result, iterations, seconds):
    counts = result.component_counts
    total = int(counts.sum())
    return {
        "input": os.fspath(path),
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


def classify_one(path, output_dir, sigma=None, iterations=5, shown=None):
    """One picture into OUT/<stem>/ as a result set. Returns the summary dict
    ("input" is `shown`, default path); a failure is returned as
    {"input", "status": "failed", "message"}, not raised."""
    shown = os.fspath(path) if shown is None else shown
    import patchclass
    from .._resultset import ResultSet

    start = time.perf_counter()
    try:
        image = patchclass.read_image(path)  # gray float64 on the 0 ... 255 scale
        # sigma=None: the library estimates the noise level (and floors it as it does
        # for every automatic sigma); result.sigma is the level used.
        result = patchclass.fit(image, sigma=sigma, iterations=iterations, data_range=255.0)
        with ResultSet(output_dir, stem_of(path)) as rs:
            # The pictures patchclass.fit(output_dir=) would write, without its INFO lines
            # (every worker's standard output would carry them).
            patchclass.write_png(rs.path("noisy.png"), image)
            rs.add("noisy.png")
            patchclass.write_png(rs.path("patchmap.png"), label_colours()[result.labels])
            rs.add("patchmap.png")
            npy = io.BytesIO()
            np.save(npy, result.labels)
            rs.write_bytes("labels.npy", npy.getvalue())
            summary = _summary(shown, image.shape, result, iterations,
                               time.perf_counter() - start)
            rs.write_bytes("summary.json", json.dumps(summary, indent=1).encode("utf-8"))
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
    with Temporary(target) as temp:
        with open(temp.path, "w", encoding="utf-8", newline="") as f:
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


def classify_files(paths, output_dir, client=None, sigma=None, iterations=5, resume=False,
                   progress=True):
    """Classifies each picture of paths into output_dir/<stem>/, one task per picture.

    client: a dask.distributed Client (None: Dask's synchronous scheduler in this
    process). sigma: noise level in each picture's units, or None to estimate it
    per picture. resume: skip pictures whose result set is already complete.
    progress: draw a bar over the pictures on standard error.
    Writes output_dir/summary.csv and returns the list of per-picture summaries
    (input order); each has "status" "ok", "skipped" (complete from an earlier
    run) or "failed" with "message"."""
    paths = [os.fspath(p) for p in paths]
    if not paths:
        raise ValueError("no input pictures given")
    check_stems(paths)
    iterations = _check_iterations(iterations)
    os.makedirs(output_dir, exist_ok=True)
    from .._resultset import remove_leftovers
    # Staging folders and summary.csv temporaries of runs that died.
    remove_leftovers(output_dir, ("summary.csv",))
    summaries = [None] * len(paths)
    todo = []
    for i, p in enumerate(paths):
        done = complete_set(output_dir, stem_of(p)) if resume else None
        if done is not None:
            summaries[i] = dict(done, status="skipped")
        else:
            todo.append(i)
    bar = _Bar(len(todo)) if progress and todo else None
    for i, summary in _run(client, todo, paths, output_dir, sigma, iterations):
        summaries[i] = summary
        if bar:
            bar.step(summary)
    write_summary_csv(output_dir, summaries)
    return summaries


def _run(client, todo, paths, output_dir, sigma, iterations):
    """Yields (input index, summary) as the pictures finish."""
    # Workers get absolute paths (their working folder need not be ours); the
    # rows keep the names as given.
    out = os.path.abspath(output_dir)
    if client is None:
        import dask
        for i in todo:
            task = dask.delayed(classify_one, pure=False)(os.path.abspath(paths[i]), out, sigma,
                                                          iterations, paths[i])
            yield i, dask.compute(task, scheduler="synchronous")[0]
        return
    from distributed import as_completed
    futures = {client.submit(classify_one, os.path.abspath(paths[i]), out, sigma, iterations,
                             paths[i], pure=False, key=f"patchclass-picture-{stem_of(paths[i])}-"
                             f"{os.urandom(4).hex()}"): i for i in todo}
    for future in as_completed(list(futures)):
        i = futures[future]
        try:
            summary = future.result()
        except Exception as exc:  # the task itself was lost (e.g. its worker kept dying)
            summary = {"input": paths[i], "status": "failed",
                       "message": " ".join(str(exc).split()) or type(exc).__name__}
        yield i, summary
