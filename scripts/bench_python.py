#!/usr/bin/env python3
"""Times the Python package in one process against the colornet command and
Pillow's quantizers, on 200 crops of 320x240 from the shared photos (the
crops of bench_batch.py) and on the photos themselves:

- colornet.quantize on arrays already in memory: default threads, threads=1,
  and two Python threads at once (threads=1 each), which shows the GIL is
  let go while the library works;
- colornet.convert, file to file;
- the colornet command once per file from a shell loop;
- Pillow's Image.quantize(256): median cut, FASTOCTREE and LIBIMAGEQUANT,
  dither=NONE, on images already in memory.

Every colornet result is checked before timing: convert writes the
command's bytes, quantize gives the palette and indices of the command's
file. Rounds are interleaved in shuffled order after a warm-up; medians are
quoted. PSNR is over red, green and blue of every pixel (alpha dropped, as
colornet drops it); for a set of pictures it is the mean of the pictures'.

    PYTHONPATH=build/release/python scripts/bench_python.py --tool build/release/colornet \\
        --photos ../shared/corpus/photos [--rounds 5] [--out python/bench.md]
"""

import argparse
import concurrent.futures
import io
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import PIL
from PIL import Image

import colornet

CROP_W, CROP_H = 320, 240
CROPS_PER_PHOTO = 20
# Two threads each quantizing every picture: twice the work of "threads=1".
# With the GIL let go it takes about the time of one (on two idle cores);
# held, twice that.
TWICE = "colornet.quantize, every picture in each of 2 Python threads (threads=1)"
PILLOW_METHODS = {
    "median cut": Image.Quantize.MEDIANCUT,
    "FASTOCTREE": Image.Quantize.FASTOCTREE,
    "LIBIMAGEQUANT": Image.Quantize.LIBIMAGEQUANT,
}


def make_crops(photos, folder: Path):
    """The crops bench_batch.py makes with ImageMagick, made with Pillow: the
    same places, 8-bit RGB, names c001.png ... c200.png."""
    folder.mkdir()
    number = 0
    for photo in photos:
        with Image.open(photo) as image:
            rgb = image.convert("RGB")
        rgb.info.clear()   # no colour profile or text in the crops, as -strip leaves none
        w, h = rgb.size
        for k in range(CROPS_PER_PHOTO):
            x = (k * 37) % (w - CROP_W + 1)
            y = (k * 23) % (h - CROP_H + 1)
            number += 1
            rgb.crop((x, y, x + CROP_W, y + CROP_H)).save(folder / f"c{number:03d}.png")
    return sorted(folder.glob("c???.png"))


def short_copies(photos, folder: Path):
    """The photos under names the command keeps beside them: p01.png -> p010.png."""
    folder.mkdir()
    copies = []
    for number, photo in enumerate(photos, 1):
        copies.append(folder / f"p{number:02d}.png")
        shutil.copyfile(photo, copies[-1])
    return copies


class Picture:
    def __init__(self, path: Path):
        self.path = path
        with Image.open(path) as image:
            self.pixels = np.array(image)   # RGB or RGBA, as colornet reads it
            self.image = image.convert("RGB")
        self.rgb = self.pixels[..., :3].astype(np.int32)


def psnr(picture: Picture, palette, indices) -> float:
    error = palette.astype(np.int32)[indices] - picture.rgb
    mse = float(np.mean(error * error))
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


def nearest_remap_psnr(picture: Picture, palette) -> float:
    """PSNR with every pixel at its nearest palette entry: a palette's quality
    without the dithering of the quantizer's own remap."""
    colours, inverse = np.unique(picture.rgb.reshape(-1, 3), axis=0, return_inverse=True)
    best = np.empty(len(colours), np.int64)
    entries = palette.astype(np.int32)
    for start in range(0, len(colours), 16384):
        part = colours[start:start + 16384]
        best[start:start + len(part)] = ((part[:, None, :] - entries[None, :, :]) ** 2).sum(-1).min(1)
    mse = float(best[inverse.reshape(-1)].sum()) / (3 * len(inverse.reshape(-1)))
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


def pillow_result(image: Image.Image, method):
    quantized = image.quantize(256, method=method, dither=Image.Dither.NONE)
    palette = np.array(quantized.getpalette(), np.uint8).reshape(-1, 3)
    return palette, np.asarray(quantized)


def tool_loop(tool: Path, folder: Path, pattern: str):
    return ["bash", "-c", f"cd '{folder}' && for f in {pattern}; do '{tool}' \"$f\" >/dev/null 2>&1 || exit 1; done"]


def clean_outputs(pictures, out: Path):
    """Removes what the command wrote beside its inputs (<stem>0.png) and what convert wrote."""
    for picture in pictures:
        picture.path.with_name(f"{picture.path.stem}0.png").unlink(missing_ok=True)
        (out / picture.path.name).unlink(missing_ok=True)


def check(tool: Path, pictures, folder: Path, pattern: str, out: Path):
    """The command's files against convert's bytes and quantize's arrays."""
    clean_outputs(pictures, out)
    subprocess.run(tool_loop(tool, folder, pattern), check=True)
    for picture in pictures:
        expected = (folder / f"{picture.path.stem}0.png").read_bytes()
        target = out / picture.path.name
        colornet.convert(picture.path, target)
        if target.read_bytes() != expected:
            sys.exit(f"convert: {picture.path.name} differs from the command's file")
        palette, indices = colornet.quantize(picture.pixels)
        with Image.open(io.BytesIO(expected)) as written:
            if not np.array_equal(np.asarray(written), indices) or \
                    palette.tobytes() != bytes(written.getpalette()[:3 * len(palette)]):
                sys.exit(f"quantize: {picture.path.name} differs from the command's file")


def timed_runs(tool: Path, pictures, folder: Path, pattern: str, out: Path):
    """name -> function running it over every picture once."""
    def quantize_all(threads):
        for picture in pictures:
            colornet.quantize(picture.pixels, threads=threads)

    def quantize_two_threads():
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda picture: colornet.quantize(picture.pixels, threads=1), pictures))

    def quantize_all_twice_at_once():
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda _: quantize_all(1), range(2)))

    def convert_all():
        for picture in pictures:
            colornet.convert(picture.path, out / picture.path.name)

    def pillow_all(method):
        for picture in pictures:
            picture.image.quantize(256, method=method, dither=Image.Dither.NONE)

    loop = tool_loop(tool, folder, pattern)
    runs = {
        "colornet command, one process a file (shell loop)": lambda: subprocess.run(loop, check=True),
        "colornet.convert, file to file": convert_all,
        "colornet.quantize, arrays in memory": lambda: quantize_all(0),
        "colornet.quantize, threads=1": lambda: quantize_all(1),
        "colornet.quantize, 2 Python threads (threads=1 each)": quantize_two_threads,
        TWICE: quantize_all_twice_at_once,
    }
    for label, method in PILLOW_METHODS.items():
        runs[f"Pillow quantize(256) {label}, dither=NONE"] = lambda method=method: pillow_all(method)
    return runs


def measure(name, tool, pictures, folder, pattern, out, rounds, rng):
    print(f"== {name}: {len(pictures)} pictures", flush=True)
    check(tool, pictures, folder, pattern, out)
    runs = timed_runs(tool, pictures, folder, pattern, out)
    times = {label: [] for label in runs}
    for round_number in range(rounds + 1):   # round 0 warms up
        order = list(runs.items())
        rng.shuffle(order)
        for label, run in order:
            clean_outputs(pictures, out)
            start = time.perf_counter()
            run()
            elapsed = time.perf_counter() - start
            if round_number > 0:
                times[label].append(elapsed)
        print(f"round {round_number} done" + (" (warm-up)" if round_number == 0 else ""), flush=True)
    clean_outputs(pictures, out)

    quality = {}
    colornet_psnr = [psnr(p, *colornet.quantize(p.pixels)) for p in pictures]
    for label in runs:
        if label.startswith("colornet") and label != TWICE:
            quality[label] = colornet_psnr
    for label, method in PILLOW_METHODS.items():
        quality[f"Pillow quantize(256) {label}, dither=NONE"] = [psnr(p, *pillow_result(p.image, method))
                                                                for p in pictures]
    liq_nearest = [nearest_remap_psnr(p, pillow_result(p.image, Image.Quantize.LIBIMAGEQUANT)[0])
                   for p in pictures]
    return {label: statistics.median(values) for label, values in times.items()}, quality, liq_nearest


def table(name, count, medians, quality, liq_nearest):
    tool = medians["colornet command, one process a file (shell loop)"]
    lines = [f"### {name}", "",
             "| | median s | ms a picture | pictures/s | x the command's rate | mean PSNR dB |",
             "|---|---:|---:|---:|---:|---:|"]
    for label, seconds in medians.items():
        if label == TWICE:
            continue
        lines.append(f"| {label} | {seconds:.3f} | {1000 * seconds / count:.2f} | {count / seconds:.0f} | "
                     f"{tool / seconds:.2f} | {statistics.mean(quality[label]):.2f} |")
    one = medians["colornet.quantize, threads=1"]
    lines += ["", f"Two Python threads, each quantizing every picture (threads=1): {medians[TWICE]:.3f} s, "
                  f"{medians[TWICE] / one:.2f} times the {one:.3f} s of one thread doing it once (2.00 would mean "
                  f"the two ran one after the other).",
              "", f"LIBIMAGEQUANT's palette with every pixel at its nearest entry (Pillow sets libimagequant's "
                  f"dithering on whatever `dither` says): mean PSNR {statistics.mean(liq_nearest):.2f} dB.", ""]
    return lines


def cpu_model():
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or "unknown CPU"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", type=Path, required=True, help="the built colornet command")
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=Path, help="also write the tables to this Markdown file")
    args = parser.parse_args()
    warnings.filterwarnings("ignore", category=colornet.PngWarning)   # the command's stderr goes nowhere too
    tool = args.tool.resolve()
    photos = sorted(args.photos.resolve().glob("*.png"))
    if not photos:
        sys.exit(f"no photos in {args.photos}: the shared corpus (../shared/corpus/photos) is needed")

    load_start = os.getloadavg()[0]
    rng = random.Random(2026)
    work = Path(tempfile.mkdtemp(prefix="colornet-bench-python-"))
    try:
        out = work / "out"
        out.mkdir()
        crops = [Picture(p) for p in make_crops(photos, work / "crops")]
        whole = [Picture(p) for p in short_copies(photos, work / "photos")]
        names = {p.path.name: original.name for p, original in zip(whole, photos)}
        results = [("200 crops of 320x240", crops, measure("crops", tool, crops, work / "crops", "c???.png", out,
                                                           args.rounds, rng)),
                   (f"the {len(whole)} photos", whole, measure("photos", tool, whole, work / "photos", "p??.png",
                                                               out, args.rounds, rng))]
    finally:
        shutil.rmtree(work)

    lines = ["# colornet from Python", "",
             f"{cpu_model()}, {os.cpu_count()} cores; Python {platform.python_version()}, numpy {np.__version__}, "
             f"Pillow {PIL.__version__}, colornet {colornet.__version__}. Median wall time of {args.rounds} "
             f"interleaved rounds after a warm-up, one Python process; load average {load_start:.1f} at the "
             f"start, {os.getloadavg()[0]:.1f} at the end.", "",
             "The command's row includes starting a process, decoding and encoding the PNG for every file, as "
             "convert does; quantize and Pillow work on pictures already decoded.", ""]
    for name, pictures, (medians, quality, liq_nearest) in results:
        lines += table(name, len(pictures), medians, quality, liq_nearest)
    medians, quality, _ = results[1][2]
    lines += ["PSNR dB per photo:", "",
              "| photo | colornet | median cut | FASTOCTREE | LIBIMAGEQUANT |", "|---|---:|---:|---:|---:|"]
    pillow_labels = [f"Pillow quantize(256) {label}, dither=NONE" for label in PILLOW_METHODS]
    for k, picture in enumerate(results[1][1]):
        values = [quality["colornet.convert, file to file"][k]] + [quality[label][k] for label in pillow_labels]
        lines.append(f"| {names[picture.path.name][:-4]} | " + " | ".join(f"{v:.2f}" for v in values) + " |")
    text = "\n".join(lines) + "\n"
    if args.out:
        args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
