#!/usr/bin/env python3
"""Times a folder of many small pictures: colornet-batch at 1 and 2 jobs
against a plain shell loop over colornet, the library in one process
(colornet_library_bench: colornet_convert_file per file and colornet_quantize
on decoded pixels) and one pngquant --nofs command over the same files. The
pictures are 200 crops of the shared photos. Outputs are checked before
timing (the batch and the library must write colornet's bytes); rounds are
interleaved in shuffled order and medians are quoted. Writes batch.md into
the output folder."""

import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CONVERT = "/usr/bin/convert"   # /usr/local/bin/convert may be something else
CROP_W, CROP_H = 320, 240
CROPS_PER_PHOTO = 20
LIBRARY = "colornet_library_bench"
CONVERT_FILE = "libcolornet colornet_convert_file (in one process)"
QUANTIZE = "libcolornet colornet_quantize, decoded pixels (in one process)"


def make_crops(photos, folder: Path):
    """CROPS_PER_PHOTO crops of every photo, 8-bit RGB, short names."""
    folder.mkdir()
    number = 0
    for photo in photos:
        w, h = png_size(photo)
        for k in range(CROPS_PER_PHOTO):
            x = (k * 37) % (w - CROP_W + 1)
            y = (k * 23) % (h - CROP_H + 1)
            number += 1
            subprocess.run([CONVERT, f"{photo}[{CROP_W}x{CROP_H}+{x}+{y}]", "+repage", "-alpha", "off",
                            "-strip", f"PNG24:{folder / f'c{number:03d}.png'}"], check=True)
    return sorted(folder.glob("*.png"))


def png_size(path: Path):
    data = path.read_bytes()[16:24]
    return int.from_bytes(data[0:4], "big"), int.from_bytes(data[4:8], "big")


def commands(build: Path, inputs, out: Path):
    """name -> (argv, folder where its outputs land, how to find them)."""
    colornet = build / "colornet"
    batch = build / "colornet-batch"
    # colornet names its output from the name as given: run it in the folder,
    # on the short names, as a user of a plain loop would.
    loop = f"cd '{inputs[0].parent}' && for f in c???.png; do '{colornet}' \"$f\" >/dev/null || exit 1; done"
    return {
        "for loop over colornet": (["bash", "-c", loop], "loop"),
        "colornet-batch -j1": ([str(batch), "-q", "-j1", "-o", str(out / "j1")] + [str(p) for p in inputs], "j1"),
        "colornet-batch -j2": ([str(batch), "-q", "-j2", "-o", str(out / "j2")] + [str(p) for p in inputs], "j2"),
        "pngquant --nofs (one command)": (["pngquant", "--nofs", "--force", "--ext", "-pq.png", "256"] + [str(p) for p in inputs], "pq"),
        # The library under pngquant spreads each picture over OpenMP threads,
        # which suffers on a loaded machine; one thread shows that share.
        "pngquant --nofs, OMP_NUM_THREADS=1": (["env", "OMP_NUM_THREADS=1", "pngquant", "--nofs", "--force", "--ext",
                                                "-pq.png", "256"] + [str(p) for p in inputs], "pq"),
    }


def clean(inputs_folder: Path, out: Path):
    for p in inputs_folder.glob("*"):
        if not (p.name.startswith("c") and len(p.name) == 8):   # cNNN.png are the inputs
            p.unlink()
    for sub in ("j1", "j2"):
        shutil.rmtree(out / sub, ignore_errors=True)
        (out / sub).mkdir()


def run(argv):
    """Wall seconds and CPU seconds (user + system, every process it waited for)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def library_round(binary: Path, inputs, scratch: Path, check_with=None):
    """One round of the library over every input in one process: wall and
    process CPU seconds of the colornet_convert_file calls and of the
    colornet_quantize calls, each summed over the inputs."""
    command = [str(binary), "--rounds", "1", "--warmup", "0", "--scratch", str(scratch)]
    if check_with is not None:
        command += ["--tool", str(check_with), "--check", "5"]
    out = subprocess.run(command + [str(p) for p in inputs], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "round":
            return tuple(float(f) for f in fields[2:6])
    sys.exit("the library benchmark printed no round")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    photos = sorted(args.photos.resolve().glob("*.png"))
    if not photos:
        sys.exit(f"no photos in {args.photos}: the shared corpus (../shared/corpus/photos) is needed")

    load_start = os.getloadavg()[0]
    work = Path(tempfile.mkdtemp(prefix="colornet-bench-batch-"))
    try:
        inputs = make_crops(photos, work / "in")
        out = work / "out"
        out.mkdir()
        table = commands(args.build.resolve(), inputs, out)
        library = args.build.resolve() / "bench" / LIBRARY
        if not library.exists():
            library = None
        clean(work / "in", out)

        # Check first: every tool writes every file, the batch writes colornet's bytes.
        for name, (argv, _) in table.items():
            run(argv)
        for p in inputs:
            loop = (work / "in" / f"{p.stem}0.png").read_bytes()
            for sub in ("j1", "j2"):
                if (out / sub / f"{p.stem}-256c.png").read_bytes() != loop:
                    sys.exit(f"{sub}: {p.name} differs from colornet's own output")
            if not (work / "in" / f"{p.stem}-pq.png").exists():
                sys.exit(f"pngquant wrote nothing for {p.name}")
        if library is not None:
            # Checks the library's file and pixels against the command on the first inputs.
            library_round(library, inputs, work / "library", check_with=args.build.resolve() / "colornet")

        rng = random.Random(2026)
        names = list(table) + ([CONVERT_FILE, QUANTIZE] if library is not None else [])
        times = {name: [] for name in names}
        cpu = {name: [] for name in names}
        for round_number in range(args.rounds + 1):   # round 0 warms up
            order = list(table.items()) + ([(LIBRARY, None)] if library is not None else [])
            rng.shuffle(order)
            for name, entry in order:
                clean(work / "in", out)
                if name == LIBRARY:
                    convert, convert_cpu, quantize, quantize_cpu = library_round(library, inputs, work / "library")
                    measured = [(CONVERT_FILE, convert, convert_cpu), (QUANTIZE, quantize, quantize_cpu)]
                else:
                    elapsed, used = run(entry[0])
                    measured = [(name, elapsed, used)]
                if round_number > 0:
                    for label, elapsed, used in measured:
                        times[label].append(elapsed)
                        cpu[label].append(used)
            print(f"round {round_number} done" + (" (warm-up)" if round_number == 0 else ""), flush=True)
    finally:
        shutil.rmtree(work)

    loop = statistics.median(times["for loop over colornet"])
    lines = ["# Many small files", "",
             f"{len(inputs)} crops of {CROP_W}x{CROP_H} from the shared photos, one command over all of them,",
             f"median of {args.rounds} interleaved rounds after a warm-up, on {os.cpu_count()} cores",
             f"(load average {load_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end: the machine may be shared).", "",
             "CPU is user + system time of every process the command ran.", "",
             "The libcolornet rows are one process (colornet_library_bench, linked to libcolornet.so) going over",
             "all the files once in each round, in its place in the shuffled order: the time inside the calls, summed",
             "over the files, CPU being the process's (every thread's) time in them. colornet_convert_file reads each",
             "file and writes the paletted file, as the command does; colornet_quantize is given the pixels decoded",
             "before the timing and makes the palette and indices only. The library wrote the command's exact bytes",
             "(and colornet_quantize its palette and indices) for the files checked before timing.", "",
             "| command | median wall s | ms per file | files/s | x for loop | median CPU s |",
             "|---|---:|---:|---:|---:|---:|"]
    for name in names:
        median = statistics.median(times[name])
        lines.append(f"| {name} | {median:.2f} | {1000 * median / len(inputs):.2f} | {len(inputs) / median:.0f} | "
                     f"{median / loop:.2f} | {statistics.median(cpu[name]):.2f} |")
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "batch.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
