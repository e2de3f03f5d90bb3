#!/usr/bin/env python3
"""What each value of the quality scale gives on the shared photos: with the
recommended refinement (colornet_options_set_best), a single run at 256
colours beside runs with quality targets. For each, the colours chosen, the
quality reported, the PSNR of the whole picture (over red, green and blue),
butteraugli's 3-norm (butteraugli_main, lower is better), the file size and
the conversion's wall time (colornet_convert_file alone, in process; median
of the rounds, interleaved in shuffled order) beside a single run's at 256
colours and at the count the target chose, and the check of the count:
the quality colornet_quantize gives without a target at that count and at
one fewer. Writes quality_target.md, keeping the "## Notes" section an
earlier quality_target.md ends with."""

import argparse
import math
import os
import random
import re
import statistics
import subprocess
import tempfile
from pathlib import Path

TARGETS = [50, 60, 70, 80, 90]


def cpu_name():
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown CPU"


def load():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


def convert(tool, photo, out, target, time_only, colours=256):
    if os.path.exists(out):
        os.remove(out)
    line = subprocess.run([tool, photo, out, str(target), str(colours)] + (["time-only"] if time_only else []),
                          check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in re.findall(r"(\w+)=(-?[\d.]+)", line)}


def psnr(tool, original, quantized):
    return float(subprocess.run([tool, original, quantized], check=True, capture_output=True, text=True).stdout)


def butteraugli(original, quantized):
    run = subprocess.run(["butteraugli_main", original, quantized, "--pnorm", "3"], check=True,
                         capture_output=True, text=True)
    return float(re.search(r"3-norm: ([\d.]+)", run.stdout + run.stderr).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tool = str(args.build / "bench" / "colornet_quality_target")
    psnr_tool = str(args.build / "bench" / "colornet_psnr")
    photos = sorted(args.photos.glob("*.png"))
    modes = [0] + TARGETS   # 0: a single run at 256 colours
    load_start = load()
    times = {}
    facts = {}
    with tempfile.TemporaryDirectory() as folder:
        # First what each run gives (its time not counted), then the timed
        # rounds: every run, and a single run at each count a target chose,
        # all interleaved.
        for photo in photos:
            for mode in modes:
                out = os.path.join(folder, f"{photo.stem}-{mode}.png")
                result = convert(tool, str(photo), out, mode, False)
                result["psnr"] = psnr(psnr_tool, str(photo), out)
                result["butteraugli"] = butteraugli(str(photo), out)
                result["bytes"] = os.path.getsize(out)
                facts[(photo.name, mode)] = result
        chosen = {(p.name, int(facts[(p.name, m)]["colours"])) for p in photos for m in TARGETS}
        jobs = [(p, m, 256) for p in photos for m in modes]
        jobs += [(p, 0, c) for p in photos for c in sorted({c for n, c in chosen if n == p.name}) if c != 256]
        for _ in range(args.rounds):
            random.shuffle(jobs)
            for photo, mode, colours in jobs:
                out = os.path.join(folder, f"{photo.stem}-{mode}-{colours}.png")
                result = convert(tool, str(photo), out, mode, True, colours)
                key = (photo.name, mode) if colours == 256 else (photo.name, "count", colours)
                times.setdefault(key, []).append(result["seconds"])
    load_end = load()

    def same_count(photo, mode):
        """The median time of a single run at the count the target chose."""
        colours = int(facts[(photo.name, mode)]["colours"])
        return statistics.median(times[(photo.name, 0) if colours == 256 else (photo.name, "count", colours)])

    lines = ["# The quality scale on the shared photos", ""]
    lines.append(f"{cpu_name()}, 2 cores shared with other users; load average {load_start} at the start, "
                 f"{load_end} at the end. Written by scripts/bench_quality_target.py "
                 f"(scripts/bench.sh quality-target), {args.rounds} rounds.")
    lines.append("")
    lines.append("Every run uses the recommended refinement (colornet_options_set_best). \"256\" is a single run "
                 "at 256 colours without a target; the others ask for that target with no minimum. The quality "
                 "is what colornet_result_quality reports: floor(4 x (PSNR - 20)) on the pixels refinement looks "
                 "at (every pixel of a picture of at most 262144 pixels), red, green and blue weighted 3, 6 "
                 "and 1, so a target t asks for at least 20 + t / 4 dB there. PSNR here is plain RGB over the "
                 "whole picture; butteraugli is the 3-norm of "
                 "butteraugli_main (lower is better). Time is colornet_convert_file's wall time in process "
                 "(median of the rounds), x single its ratio to the single run's at 256 colours and x count "
                 "its ratio to a single run asked for the colours the target chose (the same picture, and "
                 "the cost of mapping and writing it, without the search). The check gives the "
                 "quality colornet_quantize reports without a target at the chosen count and at one fewer: "
                 "the first reaches the target and the second does not, or the target is out of reach at 256.")
    lines.append("")
    lines.append("## Every photo")
    lines.append("")
    lines.append("| photo | target | colours | quality | PSNR (dB) | butteraugli | size (KiB) | time (s) | x single | "
                 "x count | check |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
    checks_held = {t: 0 for t in TARGETS}
    for photo in photos:
        single = statistics.median(times[(photo.name, 0)])
        for mode in modes:
            f = facts[(photo.name, mode)]
            t = statistics.median(times[(photo.name, mode)])
            colours = int(f["colours"])
            if mode == 0:
                check = ""
            else:
                reaches = f["at_count"] >= mode
                held = (reaches and f["one_fewer"] < mode) or (not reaches and colours == 256)
                checks_held[mode] += held
                fewer = "" if f["one_fewer"] < 0 else f", {int(f['one_fewer'])} at {colours - 1}"
                check = f"{'ok' if held else 'FAILS'}: {int(f['at_count'])} at {colours}{fewer}"
            lines.append(f"| {photo.name} | {mode or '256'} | {colours} | {int(f['quality'])} | {f['psnr']:.2f} | "
                         f"{f['butteraugli']:.2f} | {f['bytes'] / 1024:.0f} | {t:.3f} | {t / single:.2f} | "
                         f"{t / same_count(photo, mode):.2f} | {check} |")
    lines.append("")
    lines.append("## Each target over the ten photos")
    lines.append("")
    lines.append("| target | reached on | colours (median; range) | PSNR (dB, range) | butteraugli (range) | "
                 "size vs 256 (median) | time vs single (geometric mean; largest) | "
                 "time vs same count (geometric mean; largest) | check held |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for mode in modes:
        rows = [facts[(p.name, mode)] for p in photos]
        single_bytes = [facts[(p.name, 0)]["bytes"] for p in photos]
        ratios = [statistics.median(times[(p.name, mode)]) / statistics.median(times[(p.name, 0)]) for p in photos]
        counted = [statistics.median(times[(p.name, mode)]) / same_count(p, mode) for p in photos]
        colours = [int(r["colours"]) for r in rows]
        reached = sum(1 for r in rows if mode == 0 or r["quality"] >= mode)
        lines.append(
            f"| {mode or '256 (single run)'} | {reached} of {len(rows)} | {statistics.median(colours):.0f}; "
            f"{min(colours)}-{max(colours)} | {min(r['psnr'] for r in rows):.2f}-{max(r['psnr'] for r in rows):.2f} | "
            f"{min(r['butteraugli'] for r in rows):.2f}-{max(r['butteraugli'] for r in rows):.2f} | "
            f"{statistics.median(r['bytes'] / b for r, b in zip(rows, single_bytes)):.2f} | "
            f"{math.exp(statistics.mean(math.log(x) for x in ratios)):.2f}; {max(ratios):.2f} | "
            f"{math.exp(statistics.mean(math.log(x) for x in counted)):.2f}; {max(counted):.2f} | "
            f"{'' if mode == 0 else f'{checks_held[mode]} of {len(rows)}'} |")
    lines.append("")
    args.out.mkdir(parents=True, exist_ok=True)
    written = args.out / "quality_target.md"
    if written.exists() and "\n## Notes\n" in written.read_text():
        lines.append("## Notes\n" + written.read_text().split("\n## Notes\n", 1)[1].rstrip("\n"))
    written.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
