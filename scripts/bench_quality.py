#!/usr/bin/env python3
"""Quality, file size and time on every shared photo, colornet beside
pngquant, each mode a whole process (decode, quantize, encode):

- colornet-batch at its defaults, one picture through a pipe
  (`colornet-batch - < in.png > out.png`), against pngquant at its defaults
  (dithered) and at --speed 10 (dithered);
- the quality preset (COLORNET_BEST_REFINE passes at
  COLORNET_BEST_SAMPLE_FACTOR, through bench/colornet_quality, which calls the
  library with any options) undithered and at full dithering, at 256 and at
  64 colours;
- pngquant --nofs and --nofs --speed 10, undithered references.

Rounds are interleaved in shuffled order and the median wall time is quoted.
Every output is measured once, from the last round (the outputs of all rounds
are compared, and any that differ are named): butteraugli's 3-norm
(butteraugli_main, lower is better) for the compared modes, PSNR over red,
green and blue for all, and the blurred PSNR (both pictures after the same
5x5 Gaussian, sigma 1) for the compared modes. Outputs with the same bytes are
measured once. Writes quality.md."""

import argparse
import concurrent.futures
import hashlib
import math
import os
import random
import resource
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


NOTES = """
## Notes

- Dithering (the library's colornet_options_set_dither, the batch's `-d`)
  diffuses error only where the picture is smooth: a pixel passes on its
  whole error (times the strength asked for) when none of its eight
  neighbours differs from it by more than 3 levels summed over red, green
  and blue, nothing when one differs by 12 levels or more, and a share
  falling linearly between; error that reaches a pixel on an edge or in
  texture is taken in there. The dithering rows above compare that
  dithering at 100 with none, on the same palette settings.
- The 16-colour gradient (the means of 8x8 blocks of a dithered ramp within
  2 levels of the ramp's) is checked by the test
  Quality.DitheringKeepsTheBrightnessOfARamp (`ctest -R Quality`), not
  here.
- Dithered rows depend on the rows before them, so one thread maps them in
  order while the calling thread encodes the finished ones.
- The preset (6 passes at sampling factor 10) was chosen earlier by PSNR
  against pngquant --nofs, and 8 passes later by butteraugli (lower on 8
  of the 10 photos than 6 passes, dithered at 80); table C shows where it
  stands now.
- The batch's defaults are whatever `colornet-batch` does without options
  at the time of the run (the line at the top says which preset output, if
  any, has the same bytes): the rows for it follow a change of defaults
  without a change to this script.
"""


def preset(root: Path):
    header = (root / "include" / "colornet.h").read_text()
    refine = int(re.search(r"#define COLORNET_BEST_REFINE (\d+)", header).group(1))
    factor = int(re.search(r"#define COLORNET_BEST_SAMPLE_FACTOR (\d+)", header).group(1))
    return refine, factor


class Mode:
    def __init__(self, key, label, command, perceptual, pipe=False):
        self.key = key
        self.label = label
        self.command = command          # (input, output) -> argv
        self.perceptual = perceptual    # butteraugli and blurred PSNR too
        self.pipe = pipe                # input on stdin, output on stdout


def modes(build: Path, refine: int, factor: int):
    quality = str(build / "bench" / "colornet_quality")
    batch = str(build / "colornet-batch")

    def preset_mode(colors, dither):
        return Mode(f"preset{colors}d{dither}", f"preset {colors} -d {dither}",
                    lambda i, o: [quality, i, o, str(factor), str(refine), str(dither), str(colors)], True)

    def pngquant(key, label, options, perceptual):
        return Mode(key, label, lambda i, o: ["pngquant", *options, "--force", "--output", o, "256", i], perceptual)

    return [
        Mode("batch", "colornet-batch defaults", lambda i, o: [batch, "-"], True, pipe=True),
        pngquant("pq", "pngquant", [], True),
        pngquant("pq10", "pngquant --speed 10", ["--speed", "10"], False),
        preset_mode(256, 0),
        preset_mode(256, 100),
        preset_mode(64, 0),
        preset_mode(64, 100),
        pngquant("pqnofs", "pngquant --nofs", ["--nofs"], False),
        pngquant("pqnofs10", "pngquant --nofs --speed 10", ["--nofs", "--speed", "10"], False),
    ]


def run_once(mode: Mode, source: Path, output: Path) -> float:
    if output.exists():
        output.unlink()
    command = mode.command(str(source), str(output))
    if mode.pipe:
        with open(source, "rb") as stdin, open(output, "wb") as stdout:
            start = time.perf_counter()
            status = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL).returncode
            elapsed = time.perf_counter() - start
    else:
        start = time.perf_counter()
        status = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{' '.join(command)} failed with status {status}")
    return elapsed


def psnr(build: Path, original: Path, quantized: Path, blur: bool) -> float:
    command = [str(build / "bench" / "colornet_psnr")] + (["--blur"] if blur else []) + [str(original), str(quantized)]
    return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def butteraugli(original: Path, quantized: Path) -> float:
    run = subprocess.run(["butteraugli_main", str(original), str(quantized)], check=True,
                         capture_output=True, text=True)
    found = re.search(r"3-norm:\s*([0-9.]+)", run.stdout + run.stderr)
    if not found:
        sys.exit(f"butteraugli_main gave no 3-norm for {quantized}: {run.stdout}{run.stderr}")
    return float(found.group(1))


def measure(build: Path, original: Path, quantized: Path, perceptual: bool):
    result = {"psnr": psnr(build, original, quantized, False)}
    if perceptual:
        result["butteraugli"] = butteraugli(original, quantized)
        result["blurred"] = psnr(build, original, quantized, True)
    return result


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def verdict(met: bool) -> str:
    return "**met**" if met else "**not met**"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    began = time.perf_counter()
    root = Path(__file__).resolve().parents[1]
    refine, factor = preset(root)
    timed = modes(args.build, refine, factor)
    by_key = {m.key: m for m in timed}
    photos = sorted(args.photos.glob("*.png"))
    cpu = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                if line.startswith("model name")), "unknown CPU")
    versions = {
        "batch": subprocess.run([str(args.build / "colornet-batch"), "--version"], capture_output=True,
                                text=True).stdout.strip(),
        "pngquant": subprocess.run(["pngquant", "--version"], capture_output=True, text=True).stdout.strip(),
    }
    load_before = os.getloadavg()

    times = {(p.name, m.key): [] for p in photos for m in timed}
    digests = {(p.name, m.key): set() for p in photos for m in timed}
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        outputs = {}
        for round_number in range(args.rounds):
            for photo in photos:
                order = list(timed)
                random.shuffle(order)
                for mode in order:
                    output = folder / f"{photo.stem}-{mode.key}.png"
                    times[(photo.name, mode.key)].append(run_once(mode, photo, output))
                    digest = hashlib.sha256(output.read_bytes()).hexdigest()
                    digests[(photo.name, mode.key)].add(digest)
                    outputs[(photo.name, mode.key)] = (output, digest)
            print(f"round {round_number + 1} of {args.rounds} done", file=sys.stderr)
        timing_done = time.perf_counter()
        load_after_timing = os.getloadavg()

        # One measurement per distinct output of a photo; butteraugli on the
        # large photo takes a while, so they run on every core, after the timing.
        jobs = {}
        for (name, key), (output, digest) in outputs.items():
            job = jobs.setdefault((name, digest), {"photo": name, "output": output, "perceptual": False, "keys": []})
            job["perceptual"] |= by_key[key].perceptual
            job["keys"].append(key)
        quality = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            futures = {pool.submit(measure, args.build, args.photos / job["photo"], job["output"], job["perceptual"]): job
                       for job in sorted(jobs.values(), key=lambda job: -job["output"].stat().st_size)}
            for future in concurrent.futures.as_completed(futures):
                job = futures[future]
                for key in job["keys"]:
                    quality[(job["photo"], key)] = dict(future.result(), bytes=job["output"].stat().st_size)
        same_as = {(job["photo"], key): [k for k in job["keys"] if k != key] for job in jobs.values() for key in job["keys"]}
    load_after = os.getloadavg()
    elapsed = time.perf_counter() - began
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    processor = children.ru_utime + children.ru_stime

    medians = {key: statistics.median(values) for key, values in times.items()}
    n = len(photos)
    # The targets ask for 8 and 9 of the 10 shared photos: the same shares of another count.
    eight, nine = math.ceil(0.8 * n), math.ceil(0.9 * n)

    def q(photo, key, what):
        return quality[(photo.name, key)][what]

    def t(photo, key):
        return medians[(photo.name, key)]

    def gtime(key):
        return geometric_mean([t(p, key) for p in photos])

    unstable = sorted(f"{name} {by_key[key].label}" for (name, key), found in digests.items() if len(found) > 1)
    batch_like = sorted({by_key[k].label for p in photos for k in same_as[(p.name, "batch")]})
    batch_same_everywhere = [by_key[k].label for k in by_key
                             if k != "batch" and all(k in same_as[(p.name, "batch")] for p in photos)]

    lines = [
        "# Quality, size and time: colornet beside pngquant",
        "",
        f"{cpu}, {os.cpu_count()} cores shared with other users; load average {load_before[0]:.1f} at the start, "
        f"{load_after_timing[0]:.1f} at the end of the timing, {load_after[0]:.1f} at the end. Median wall time of "
        f"{args.rounds} interleaved rounds in shuffled order, whole processes (decode, quantize, encode); "
        f"butteraugli, PSNR and sizes once per output, from the last round. {versions['batch']}, pngquant "
        f"{versions['pngquant']}. Written by scripts/bench_quality.py (`scripts/bench.sh quality`), which took "
        f"{elapsed:.0f} s ({timing_done - began:.0f} s of timing) and {processor:.0f} s of processor time.",
        "",
        "butteraugli: `butteraugli_main original output`, its 3-norm, lower is better. PSNR over red, green and "
        "blue; blurred PSNR compares both pictures after the same 5x5 Gaussian (sigma 1). The preset is "
        f"{refine} refinement passes at sampling factor {factor} (bench/colornet_quality).",
        "",
        "colornet-batch at its defaults: " + (
            f"the same bytes as {' and '.join(batch_same_everywhere)} on every photo." if batch_same_everywhere else
            (f"the same bytes as {', '.join(batch_like)} on some photos." if batch_like else
             "bytes unlike every other mode here.")),
    ]
    if unstable:
        lines += ["", "Outputs that differed between rounds (the last round's is measured): " + ", ".join(unstable) + "."]
    else:
        lines += ["", "Every mode gave the same bytes in every round."]

    # Targets.
    lines += ["", "## Targets", ""]
    not_worse = [p for p in photos if q(p, "batch", "butteraugli") <= q(p, "pq", "butteraugli")]
    lines.append(f"- A. colornet-batch's defaults vs pngquant's defaults (dithered), butteraugli at most pngquant's: "
                 f"{len(not_worse)} of {n} photos (target at least {eight}): {verdict(len(not_worse) >= eight)}. Worse on: "
                 + (", ".join(f"{p.stem} ({q(p, 'batch', 'butteraugli'):.4f} vs {q(p, 'pq', 'butteraugli'):.4f})"
                              for p in photos if p not in not_worse) or "none") + ".")
    smaller = [p for p in photos if q(p, "batch", "bytes") <= q(p, "pq", "bytes")]
    ratios = {p: q(p, "batch", "bytes") / q(p, "pq", "bytes") for p in photos}
    median_ratio = statistics.median(ratios.values())
    lines.append(f"- A. file size at most pngquant's: {len(smaller)} of {n} photos (target at least {nine}): "
                 f"{verdict(len(smaller) >= nine)}; median size ratio {median_ratio:.3f} (target at most 0.90): "
                 f"{verdict(median_ratio <= 0.90)}. Larger on: "
                 + (", ".join(f"{p.stem} (x{ratios[p]:.3f})" for p in photos if p not in smaller) or "none") + ".")
    g_batch, g_pq10, g_pq = gtime("batch"), gtime("pq10"), gtime("pq")
    lines.append(f"- A. geometric-mean wall time of colornet-batch's defaults {g_batch:.3f} s, pngquant --speed 10 "
                 f"{g_pq10:.3f} s (ratio {g_batch / g_pq10:.2f}; target at most): {verdict(g_batch <= g_pq10)}. "
                 f"(pngquant at its default speed: {g_pq:.3f} s.)")
    for colors in (256, 64):
        plain, dithered = f"preset{colors}d0", f"preset{colors}d100"
        better = [p for p in photos if q(p, dithered, "butteraugli") <= q(p, plain, "butteraugli")]
        size_ratios = [q(p, dithered, "bytes") / q(p, plain, "bytes") for p in photos]
        time_ratios = [t(p, dithered) / t(p, plain) for p in photos]
        lines.append(
            f"- B. preset at {colors} colours, butteraugli of -d 100 at most -d 0's: {len(better)} of {n} photos "
            f"(target at least {eight}): {verdict(len(better) >= eight)}. Worse on: "
            + (", ".join(f"{p.stem} ({q(p, dithered, 'butteraugli'):.4f} vs {q(p, plain, 'butteraugli'):.4f})"
                         for p in photos if p not in better) or "none")
            + f". File size dithered / undithered: median {statistics.median(size_ratios):.3f}, largest "
              f"{max(size_ratios):.3f}; wall time: geometric mean {geometric_mean(time_ratios):.2f}.")
    lines.append("- The 16-colour gradient (8x8 block means within 2 levels) is the ctest test "
                 "Quality.DitheringKeepsTheBrightnessOfARamp, not measured here.")

    # A: the batch's defaults beside pngquant's.
    lines += ["", "## A. colornet-batch's defaults beside pngquant's defaults", "",
              "| photo | butteraugli batch | butteraugli pngquant | bytes batch | bytes pngquant | size ratio "
              "| time batch (s) | time pngquant (s) | time pngquant --speed 10 (s) | PSNR batch | PSNR pngquant |",
              "|---" * 11 + "|"]
    for p in photos:
        lines.append(f"| {p.name} | {q(p, 'batch', 'butteraugli'):.3f} | {q(p, 'pq', 'butteraugli'):.3f} "
                     f"| {q(p, 'batch', 'bytes')} | {q(p, 'pq', 'bytes')} | {ratios[p]:.3f} "
                     f"| {t(p, 'batch'):.3f} | {t(p, 'pq'):.3f} | {t(p, 'pq10'):.3f} "
                     f"| {q(p, 'batch', 'psnr'):.2f} | {q(p, 'pq', 'psnr'):.2f} |")
    lines.append(f"| geometric mean | {geometric_mean([q(p, 'batch', 'butteraugli') for p in photos]):.3f} "
                 f"| {geometric_mean([q(p, 'pq', 'butteraugli') for p in photos]):.3f} "
                 f"| {geometric_mean([q(p, 'batch', 'bytes') for p in photos]):.0f} "
                 f"| {geometric_mean([q(p, 'pq', 'bytes') for p in photos]):.0f} "
                 f"| {geometric_mean(list(ratios.values())):.3f} | {g_batch:.3f} | {g_pq:.3f} | {g_pq10:.3f} "
                 f"| {statistics.mean(q(p, 'batch', 'psnr') for p in photos):.2f} (mean) "
                 f"| {statistics.mean(q(p, 'pq', 'psnr') for p in photos):.2f} (mean) |")

    # B: dithering.
    for colors in (256, 64):
        plain, dithered = f"preset{colors}d0", f"preset{colors}d100"
        lines += ["", f"## B. Dithering: the preset at {colors} colours, -d 0 and -d 100", "",
                  "| photo | butteraugli -d 0 | butteraugli -d 100 | blurred PSNR -d 0 | blurred PSNR -d 100 "
                  "| PSNR -d 0 | PSNR -d 100 | bytes -d 0 | bytes -d 100 | time -d 0 (s) | time -d 100 (s) |",
                  "|---" * 11 + "|"]
        for p in photos:
            lines.append(
                f"| {p.name} | {q(p, plain, 'butteraugli'):.3f} | {q(p, dithered, 'butteraugli'):.3f} "
                f"| {q(p, plain, 'blurred'):.2f} | {q(p, dithered, 'blurred'):.2f} "
                f"| {q(p, plain, 'psnr'):.2f} | {q(p, dithered, 'psnr'):.2f} "
                f"| {q(p, plain, 'bytes')} | {q(p, dithered, 'bytes')} | {t(p, plain):.3f} | {t(p, dithered):.3f} |")

    # C: PSNR and time of every mode.
    labels = [m.label for m in timed]
    lines += ["", "## C. PSNR (dB) / median wall time (s) of every mode", "",
              "| photo | " + " | ".join(labels) + " |", "|---" * (len(labels) + 1) + "|"]
    for p in photos:
        lines.append(f"| {p.name} | " + " | ".join(f"{q(p, m.key, 'psnr'):.2f} / {t(p, m.key):.3f}" for m in timed)
                     + " |")
    lines.append("| mean PSNR / geometric-mean time | " + " | ".join(
        f"{statistics.mean(q(p, m.key, 'psnr') for p in photos):.2f} / {gtime(m.key):.3f}" for m in timed) + " |")
    at_least = [p for p in photos if q(p, "preset256d0", "psnr") >= q(p, "pqnofs", "psnr")]
    lines += ["", f"PSNR of the preset (256, -d 0) at least pngquant --nofs's on {len(at_least)} of {n} photos; "
              f"its geometric-mean time {gtime('preset256d0'):.3f} s, pngquant --nofs --speed 10's "
              f"{gtime('pqnofs10'):.3f} s."]

    text = "\n".join(lines) + "\n" + NOTES
    (args.out / "quality.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
