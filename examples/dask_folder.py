#!/usr/bin/env python3
"""Converts every PNG of a folder with colornet on a Dask cluster.

    examples/dask_folder.py INPUT_DIR OUTPUT_DIR [--scheduler tcp://HOST:8786]
                            [--colors 256] [--sample-factor 15] [--workers N]

Each picture becomes OUTPUT_DIR/<stem>-<colors>c.png, the same bytes as the
colornet command writes for it. Without --scheduler a local cluster of worker
processes (one per core) does the work; with it, the workers of that
scheduler do, and they must see INPUT_DIR and OUTPUT_DIR under the same
paths (a shared file system) and have the colornet package installed.

Nothing half-written is ever left under an output name: each worker writes
to a hidden temporary name in OUTPUT_DIR and links the finished file to its
name, and colornet removes its own file when a conversion fails. An
existing output is skipped and never touched. A worker that dies mid-write
leaves at most a hidden ".<name>.<id>.tmp" file, which a later run ignores.

Prints one line per failure and a summary; the exit status is 0 when every
picture was converted, 1 when some failed or were skipped.
"""

import argparse
import os
import sys
import uuid
from pathlib import Path

from dask.distributed import Client, LocalCluster, as_completed


def convert_one(source: str, output: str, colors: int, sample_factor: int):
    """Runs on a worker: (output, "converted" | "skipped" | "failed", message)."""
    import warnings

    import colornet

    # libpng's remarks on colour profiles and the like would only clutter the workers' logs.
    warnings.filterwarnings("ignore", category=colornet.PngWarning)
    if os.path.lexists(output):
        return output, "skipped", "the output exists"
    folder, name = os.path.split(output)
    temporary = os.path.join(folder, f".{name}.{uuid.uuid4().hex}.tmp")
    try:
        # One mapping thread: the cluster already runs a conversion per core.
        colornet.convert(source, temporary, colors, sample_factor, threads=1, fast=True)
    except (colornet.Error, OSError) as error:
        return output, "failed", str(error)
    try:
        os.link(temporary, output)   # never replaces an existing name, unlike a rename
    except FileExistsError:
        return output, "skipped", "the output appeared meanwhile"
    except OSError as error:
        return output, "failed", f"cannot link the result into place: {error}"
    finally:
        os.unlink(temporary)
    return output, "converted", ""


def convert_folder(client: Client, inputs, output_dir: Path, colors: int, sample_factor: int):
    """Submits one task per picture and collects every result as it arrives."""
    outputs = [str(output_dir / f"{path.stem}-{colors}c.png") for path in inputs]
    futures = client.map(convert_one, [str(p) for p in inputs], outputs, colors=colors,
                         sample_factor=sample_factor, pure=False)
    output_of = {future.key: output for future, output in zip(futures, outputs)}
    results = []
    for future in as_completed(futures):
        try:
            results.append(future.result())
        except Exception as error:   # a worker lost for good, a task that could not run
            results.append((output_of[future.key], "failed", f"{type(error).__name__}: {error}"))
    return results


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input_dir", type=Path)
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://10.0.0.5:8786; "
                                            "default: a local cluster of worker processes")
    parser.add_argument("-c", "--colors", type=int, default=256, help="palette entries, 1..256 (default 256)")
    parser.add_argument("-s", "--sample-factor", type=int, default=15, help="1..30, 1 is best (default 15)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: the cores)")
    args = parser.parse_args(argv)
    if not 1 <= args.colors <= 256:
        parser.error("--colors must be 1..256")
    if not args.output_dir.is_dir():
        parser.error(f"{args.output_dir} is not a folder")
    inputs = sorted(p.resolve() for p in args.input_dir.glob("*.png") if p.is_file())
    if not inputs:
        parser.error(f"no *.png files in {args.input_dir}")
    output_dir = args.output_dir.resolve()

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    try:
        results = convert_folder(client, inputs, output_dir, args.colors, args.sample_factor)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    counts = {"converted": 0, "skipped": 0, "failed": 0}
    for output, outcome, message in sorted(results):
        counts[outcome] += 1
        if outcome != "converted":
            print(f"{output}: {outcome}: {message}", file=sys.stderr)
    print(f"{counts['converted']} converted, {counts['skipped']} skipped, {counts['failed']} failed "
          f"of {len(inputs)}")
    return 0 if counts["converted"] == len(inputs) else 1


if __name__ == "__main__":
    sys.exit(main())
