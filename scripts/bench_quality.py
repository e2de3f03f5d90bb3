#!/usr/bin/env python3
"""Quality and time on every shared photo: colornet at default settings,
with the recommended refinement (COLORNET_BEST_REFINE passes at
COLORNET_BEST_SAMPLE_FACTOR), the same with full dithering, and pngquant
without dithering at --speed 10 and at its default speed. Every mode runs
as a whole process (colornet's through bench/colornet_quality, which calls
the library with the options the colornet command lacks); rounds are
interleaved in shuffled order and the median wall time is quoted. PSNR is
over red, green and blue; the blurred PSNR compares both pictures after
the same 5x5 Gaussian (sigma 1). Writes quality.md."""

import argparse
import math
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


NOTES = """
## Notes

- The preset was chosen by measuring: with this refinement, factors 5 and
  10 at 4, 6 and 8 passes (before the splitting step, factors 1, 3, 5, 10 at 2
  to 16 passes, none of which reached pngquant on 8 photos). Six passes at
  factor 10 reach pngquant's PSNR on every photo here; factor 5 is no
  better at six passes and learns twice as long, and four passes at factor
  5 fell short on two photos.
- Dithered rows depend on the rows before them, so one thread maps them in
  order while the calling thread encodes the finished ones: on these two
  cores that keeps both busy, and splitting the rows between two mappers
  (a lag of a few pixels a row) would take the writer's core. The extra
  time is the diffusion loop itself, one pixel after another, and deflating
  a noisier picture (mate_warm's file doubles).
"""

def preset(root: Path):
    header = (root / "include" / "colornet.h").read_text()
    refine = int(re.search(r"#define COLORNET_BEST_REFINE (\d+)", header).group(1))
    factor = int(re.search(r"#define COLORNET_BEST_SAMPLE_FACTOR (\d+)", header).group(1))
    return refine, factor


def modes(build: Path, refine: int, factor: int):
    """(name, command for input and output file) of every timed mode."""
    quality = str(build / "bench" / "colornet_quality")
    return [
        ("colornet", lambda i, o: [quality, i, o, "15", "0", "0"]),
        (f"colornet best (refine {refine}, sFactor {factor})", lambda i, o: [quality, i, o, str(factor), str(refine), "0"]),
        ("colornet best + dither 100", lambda i, o: [quality, i, o, str(factor), str(refine), "100"]),
        ("pngquant --nofs --speed 10",
         lambda i, o: ["pngquant", "--nofs", "--speed", "10", "--force", "--output", o, "256", i]),
        ("pngquant --nofs", lambda i, o: ["pngquant", "--nofs", "--force", "--output", o, "256", i]),
    ]


def run_once(command) -> float:
    start = time.perf_counter()
    status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{command} failed")
    return elapsed


def psnr(build: Path, original: Path, quantized: Path, blur: bool) -> float:
    command = [str(build / "bench" / "colornet_psnr")] + (["--blur"] if blur else []) + [str(original), str(quantized)]
    return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    root = Path(__file__).resolve().parents[1]
    refine, factor = preset(root)
    timed = modes(args.build, refine, factor)
    photos = sorted(args.photos.glob("*.png"))
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown CPU")
    load_before = os.getloadavg()

    times = {(p.name, m[0]): [] for p in photos for m in timed}
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        outputs = {}
        for round_number in range(args.rounds):
            for photo in photos:
                order = list(enumerate(timed))
                random.shuffle(order)
                for k, (name, command) in order:
                    output = folder / f"{photo.stem}-{k}.png"
                    if output.exists():
                        output.unlink()
                    times[(photo.name, name)].append(run_once(command(str(photo), str(output))))
                    outputs[(photo.name, name)] = output
            print(f"round {round_number + 1} of {args.rounds} done", file=sys.stderr)
        quality = {key: (psnr(args.build, args.photos / key[0], out, False), psnr(args.build, args.photos / key[0], out, True),
                         out.stat().st_size)
                   for key, out in outputs.items()}
    load_after = os.getloadavg()

    names = [m[0] for m in timed]
    medians = {key: statistics.median(values) for key, values in times.items()}
    lines = [
        "# Quality and time: colornet's modes beside pngquant",
        "",
        f"{cpu}, {os.cpu_count()} cores shared with other users; load average {load_before[0]:.1f} at the start, "
        f"{load_after[0]:.1f} at the end. Median wall time of {args.rounds} interleaved rounds, whole processes "
        f"(decode, quantize, encode). Written by scripts/bench_quality.py (scripts/bench.sh quality).",
        "",
        "## PSNR (dB) and wall time (s)",
        "",
        "| photo | " + " | ".join(names) + " |",
        "|---" * (len(names) + 1) + "|",
    ]
    for photo in photos:
        cells = [f"{quality[(photo.name, n)][0]:.2f} / {medians[(photo.name, n)]:.3f}" for n in names]
        lines.append(f"| {photo.name} | " + " | ".join(cells) + " |")
    lines.append("| geometric mean time | " + " | ".join(
        f"{geometric_mean([medians[(p.name, n)] for p in photos]):.3f}" for n in names) + " |")
    lines.append("| mean PSNR | " + " | ".join(
        f"{statistics.mean(quality[(p.name, n)][0] for p in photos):.2f}" for n in names) + " |")

    best, dithered, pq10, pq = names[1], names[2], names[3], names[4]
    lines += ["", "## Targets", ""]
    at_least = [p.name for p in photos if quality[(p.name, best)][0] >= quality[(p.name, pq)][0]]
    lines.append(f"- PSNR of the preset at least pngquant --nofs's: {len(at_least)} of {len(photos)} photos "
                 f"(target 8); the differences, preset minus pngquant: " + ", ".join(
                     f"{p.stem} {quality[(p.name, best)][0] - quality[(p.name, pq)][0]:+.2f}" for p in photos) + ".")
    logo = [p for p in photos if p.stem == "logo"]
    if logo:
        gap = quality[(logo[0].name, best)][0] - quality[(logo[0].name, pq)][0]
        lines.append(f"- logo: preset minus pngquant --nofs {gap:+.2f} dB (target: at least -2).")
    g_best = geometric_mean([medians[(p.name, best)] for p in photos])
    g_pq10 = geometric_mean([medians[(p.name, pq10)] for p in photos])
    lines.append(f"- geometric-mean wall time of the preset {g_best:.3f} s, pngquant --nofs --speed 10 {g_pq10:.3f} s "
                 f"(target: at most; ratio {g_best / g_pq10:.2f}).")
    sharper = [p.name for p in photos if quality[(p.name, dithered)][1] > quality[(p.name, best)][1]]
    lines.append(f"- blurred PSNR higher dithered than undithered: {len(sharper)} of {len(photos)} photos "
                 f"(target: all); dithered minus undithered: " + ", ".join(
                     f"{p.stem} {quality[(p.name, dithered)][1] - quality[(p.name, best)][1]:+.2f}" for p in photos) + ".")
    ratios = [medians[(p.name, dithered)] / medians[(p.name, best)] for p in photos]
    lines.append(f"- dithered / undithered wall time: geometric mean {geometric_mean(ratios):.2f}, "
                 f"largest {max(ratios):.2f} (target at most 1.3).")

    lines += ["", "## Blurred PSNR (dB) and file size (bytes)", "",
              "| photo | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for photo in photos:
        cells = [f"{quality[(photo.name, n)][1]:.2f} / {quality[(photo.name, n)][2]}" for n in names]
        lines.append(f"| {photo.name} | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n" + NOTES
    (args.out / "quality.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
