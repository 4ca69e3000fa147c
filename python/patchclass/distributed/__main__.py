"""python3 -m patchclass.distributed: classify many pictures on a Dask cluster.

    python3 -m patchclass.distributed a.png b.tif ... --scheduler local:4 --output-dir OUT
    python3 -m patchclass.distributed IN... --scheduler tcp://host:8786 --output-dir OUT --resume

Exit status: 0 when every picture succeeded (or was complete already with
--resume), 1 when one or more failed (see OUT/summary.csv), 2 for a usage error.
"""

import argparse
import sys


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
                        help="skip pictures whose result set in OUT is already complete")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)

    from . import classify_files, connect
    from ._files import check_stems
    try:
        check_stems(args.inputs)
        if args.iterations < 1:
            raise ValueError(f"--iterations must be >= 1, got {args.iterations}")
        if args.sigma is not None and not args.sigma > 0:
            raise ValueError(f"--sigma must be > 0, got {args.sigma:g}")
    except ValueError as exc:
        print(f"patchclass-dask: {exc}", file=sys.stderr)
        return 2
    try:
        client = connect(args.scheduler)
    except ValueError as exc:
        print(f"patchclass-dask: {exc}", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"patchclass-dask: cannot reach the scheduler {args.scheduler!r}: {exc}; start one "
              "with 'dask scheduler' or use --scheduler local", file=sys.stderr)
        return 2
    try:
        summaries = classify_files(args.inputs, args.output_dir, client=client, sigma=args.sigma,
                                   iterations=args.iterations, resume=args.resume,
                                   progress=not args.quiet)
    except (OSError, ValueError) as exc:
        print(f"patchclass-dask: {exc}", file=sys.stderr)
        return 1
    finally:
        cluster = getattr(client, "cluster", None)
        client.close()
        if cluster is not None:
            cluster.close()
    failed = [s for s in summaries if s["status"] == "failed"]
    for s in failed:
        print(f"patchclass-dask: failed: {s['input']}: {s['message']}", file=sys.stderr)
    done = len(summaries) - len(failed)
    print(f"patchclass-dask: {done} of {len(summaries)} pictures done, {len(failed)} failed; "
          f"table in {args.output_dir}/summary.csv")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
