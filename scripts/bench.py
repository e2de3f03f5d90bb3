#!/usr/bin/env python3
"""Times whole commands on every photo: the floor (decode + encode of the
same output), colornet at default settings and at sFactor 1, and the peer
quantizers, and the library in one process (colornet_library_bench: the
file call and the call on decoded pixels). Rounds are interleaved and each
round runs the tools in shuffled order; medians are quoted. Writes
results.md, chart.svg and crops.png."""

import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CONVERT = "/usr/bin/convert"   # /usr/local/bin/convert may be something else
LABEL_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"   # Debian fonts-dejavu-core


def tools(build: Path, extras):
    """Every timed command as (name, command, output file). `extras` adds
    other builds of colornet (a portable-only build, an earlier revision),
    each at default settings and at sFactor 1."""
    colornet = str(build / "colornet")
    extra = []
    for label, binary in extras:
        extra.append((f"colornet {label}", lambda d, b=binary: [b, "in.png"], "in0.png"))
        extra.append((f"colornet {label} sFactor 1", lambda d, b=binary: [b, "in.png", "256", "1"], "in0.png"))
    return extra + [
        ("floor", lambda d: [str(build / "bench/colornet_floor"), "run", "in.png", "prepared.bin", "floor.png"], "floor.png"),
        ("colornet", lambda d: [colornet, "in.png"], "in0.png"),
        ("colornet sFactor 1", lambda d: [colornet, "in.png", "256", "1"], "in0.png"),
        ("pngquant --speed 10", lambda d: ["pngquant", "--nofs", "--speed", "10", "--force", "--output", "pq10.png", "256", "in.png"], "pq10.png"),
        ("pngquant", lambda d: ["pngquant", "--nofs", "--force", "--output", "pq.png", "256", "in.png"], "pq.png"),
        ("ImageMagick", lambda d: [CONVERT, "in.png", "+dither", "-colors", "256", "PNG8:im.png"], "im.png"),
    ]


def run_once(command, folder: Path, output: str):
    """Wall time in seconds and peak resident memory in bytes of one run."""
    target = folder / output
    if target.exists() and output != "floor.png":
        target.unlink()
    # GNU time reports the tool's own peak: a child forked from this much
    # larger process would inherit its high-water mark.
    rss_file = folder / "peak.txt"
    start = time.perf_counter()
    status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(rss_file)] + command, cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    elapsed = time.perf_counter() - start
    if status != 0 or not target.exists():
        sys.exit(f"{command} failed in {folder}")
    return elapsed, int(rss_file.read_text().split()[-1]) * 1024


def png_size(path: Path):
    data = path.read_bytes()
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def psnr(build: Path, original: Path, quantized: Path) -> float:
    out = subprocess.run([str(build / "bench/colornet_psnr"), str(original), str(quantized)],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def prepare(build: Path, photo: Path, folder: Path):
    os.symlink(photo, folder / "in.png")
    subprocess.run([str(build / "colornet"), "in.png"], cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([str(build / "bench/colornet_floor"), "prepare", "in0.png", "prepared.bin"], cwd=folder, check=True)
    # The floor must write exactly colornet's file, or it is not the floor of this output.
    subprocess.run([str(build / "bench/colornet_floor"), "run", "in.png", "prepared.bin", "floor.png"], cwd=folder,
                   check=True, stderr=subprocess.DEVNULL)
    if (folder / "floor.png").read_bytes() != (folder / "in0.png").read_bytes():
        sys.exit(f"floor output differs from colornet's for {photo.name}")
    (folder / "in0.png").unlink()


def library_round(binary: Path, photos, scratch: Path, warmup: int, check_with=None):
    """One run of the library benchmark over every photo: per photo, the
    seconds of colornet_convert_file and of colornet_quantize."""
    command = [str(binary), "--rounds", "1", "--warmup", str(warmup), "--scratch", str(scratch)]
    if check_with is not None:
        command += ["--tool", str(check_with), "--check", str(len(photos))]
    out = subprocess.run(command + [str(p) for p in photos], check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "file":
            times[fields[1]] = (float(fields[2]), float(fields[3]))
    if len(times) != len(photos):
        sys.exit("the library benchmark did not time every photo")
    return times


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


COLOURS = {"floor": "#888888", "colornet": "#d62728", "colornet sFactor 1": "#ff7f0e",
           "pngquant --speed 10": "#1f77b4", "pngquant": "#17becf", "ImageMagick": "#2ca02c"}


def chart(results, names, path: Path):
    """Time (ratio to the floor, log scale) against PSNR, one point per photo and tool."""
    width, height, left, bottom, top, right = 760, 460, 70, 50, 20, 190
    points = [(results[p][t]["ratio"], results[p][t]["psnr"], t) for p in results for t in names if t in COLOURS and t != "floor"]
    xs = [math.log10(x) for x, _, _ in points]
    ys = [y for _, y, _ in points]
    x_lo, x_hi = math.floor(min(xs) * 10) / 10, math.ceil(max(xs) * 10) / 10
    y_lo, y_hi = math.floor(min(ys)) - 1, math.ceil(max(ys)) + 1
    def sx(v): return left + (math.log10(v) - x_lo) / (x_hi - x_lo) * (width - left - right)
    def sy(v): return height - bottom - (v - y_lo) / (y_hi - y_lo) * (height - bottom - top)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<line x1="{left}" y1="{height-bottom}" x2="{width-right}" y2="{height-bottom}" stroke="black"/>',
           f'<line x1="{left}" y1="{top}" x2="{left}" y2="{height-bottom}" stroke="black"/>']
    for ratio in [1, 1.25, 1.5, 2, 3, 5, 10, 20, 50]:
        if x_lo <= math.log10(ratio) <= x_hi:
            x = sx(ratio)
            out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{height-bottom}" stroke="#eee"/>')
            out.append(f'<text x="{x:.1f}" y="{height-bottom+16}" text-anchor="middle">{ratio}x</text>')
    for db in range(int(y_lo), int(y_hi) + 1, 2):
        y = sy(db)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{width-right}" y2="{y:.1f}" stroke="#eee"/>')
        out.append(f'<text x="{left-6}" y="{y+4:.1f}" text-anchor="end">{db}</text>')
    out.append(f'<text x="{(left+width-right)/2}" y="{height-12}" text-anchor="middle">wall time, times the floor (log scale)</text>')
    out.append(f'<text x="16" y="{(top+height-bottom)/2}" transform="rotate(-90 16 {(top+height-bottom)/2})" text-anchor="middle">PSNR (dB)</text>')
    for x, y, t in points:
        out.append(f'<circle cx="{sx(x):.1f}" cy="{sy(y):.1f}" r="4" fill="{COLOURS[t]}" fill-opacity="0.8"/>')
    for k, t in enumerate(n for n in names if n in COLOURS and n != "floor"):
        y = top + 14 + 18 * k
        out.append(f'<circle cx="{width-right+16}" cy="{y-4}" r="5" fill="{COLOURS[t]}"/>')
        out.append(f'<text x="{width-right+28}" y="{y}">{t}</text>')
    out.append("</svg>")
    path.write_text("\n".join(out) + "\n")


def crops(build: Path, photo: Path, out: Path):
    """Original, 256, 64 and 16 colours side by side, one crop of one photo,
    each with its label underneath."""
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        os.symlink(photo, folder / "p.png")
        parts = [("p.png", "original")]
        for n, count in enumerate(["256", "64", "16"]):
            subprocess.run([str(build / "colornet"), "p.png", count], cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            parts.append((f"p{n}.png", f"{count} colours"))
        command = [CONVERT]
        for name, label in parts:
            command += ["(", f"{name}[220x220+330+150]", "+repage", "-background", "white", "-gravity", "south",
                        "-splice", "0x26", "-font", LABEL_FONT, "-pointsize", "16", "-annotate", "+0+4", label, ")"]
        subprocess.run(command + ["+append", "-strip", str(out.resolve())], cwd=folder, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--photos", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--micro", type=Path)
    parser.add_argument("--extra", action="append", default=[], metavar="LABEL=BINARY",
                        help="another build of colornet to time beside this one")
    parser.add_argument("--before", metavar="LABEL",
                        help="the --extra build that is the revision before this one: its ratios beside these")
    parser.add_argument("--crops-only", action="store_true", help="only redraw crops.png")
    args = parser.parse_args()
    args.build = args.build.resolve()
    args.photos = args.photos.resolve()
    if args.crops_only:
        crops(args.build, args.photos / "rocket.png", args.out / "crops.png")
        return

    photos = sorted(args.photos.glob("*.png"))
    if not photos:
        sys.exit(f"no photos in {args.photos}: the benchmark needs the shared corpus "
                 "(../shared/corpus/photos beside the checkout)")
    # Each tool runs in its photo's folder: the builds' paths must not be relative.
    extras = [(label, str(Path(binary).resolve())) for label, binary in (e.split("=", 1) for e in args.extra)]
    commands = tools(args.build, extras)
    names = [name for name, _, _ in commands]
    work = Path(tempfile.mkdtemp(prefix="colornet-bench-"))
    folders = {}
    for photo in photos:
        folders[photo] = work / photo.stem
        folders[photo].mkdir()
        prepare(args.build, photo, folders[photo])
    library = args.build / "bench/colornet_library_bench"
    if not library.exists():
        library = None
    if library is not None:
        # Checks that the library writes the command's bytes for every photo.
        library_round(library, photos, work / "library", 0, check_with=args.build / "colornet")
    if args.before and f"colornet {args.before}" not in names:
        sys.exit(f"--before {args.before} names no --extra build")

    rng = random.Random(2026)
    times = {p: {n: [] for n in names} for p in photos}
    peaks = {p: {n: 0 for n in names} for p in photos}
    in_process = {p: ([], []) for p in photos}   # convert_file, quantize seconds per round
    for round_number in range(args.rounds + 1):   # round 0 warms up
        for photo in photos:
            order = list(commands)
            rng.shuffle(order)
            for name, command, output in order:
                elapsed, peak = run_once(command(folders[photo]), folders[photo], output)
                if round_number > 0:
                    times[photo][name].append(elapsed)
                    peaks[photo][name] = max(peaks[photo][name], peak)
        if library is not None and round_number > 0:
            # One process over every photo, after a pass of its own over them.
            for photo_name, (convert, quantize) in library_round(library, photos, work / "library", 1).items():
                in_process[args.photos / photo_name][0].append(convert)
                in_process[args.photos / photo_name][1].append(quantize)
        print(f"round {round_number} done" + (" (warm-up)" if round_number == 0 else ""), flush=True)

    # A ratio is taken within each round, against the floor's time in that
    # round, and the median of those is quoted: the machine's speed drifts
    # between rounds far more than within one.
    def paired(photo, name, reference):
        return statistics.median(t / r for t, r in zip(times[photo][name], times[photo][reference]))

    results = {}
    for photo in photos:
        folder = folders[photo]
        results[photo.stem] = {}
        for name, command, output in commands:
            run_once(command(folder), folder, output)   # leaves the output of this tool for PSNR and size
            median = statistics.median(times[photo][name])
            results[photo.stem][name] = {
                "median": median, "ratio": paired(photo, name, "floor"), "peak": peaks[photo][name],
                "psnr": psnr(args.build, photo, folder / output), "size": (folder / output).stat().st_size,
            }
        w, h = png_size(photo)
        results[photo.stem]["pixels"] = w * h
        results[photo.stem]["dims"] = f"{w}x{h}"

    lines = ["# Benchmark results", "",
             f"Medians of {args.rounds} interleaved rounds (after a warm-up), tools in shuffled order within each round,",
             f"on {os.cpu_count()} cores ({platform_name()}). x floor is the median over the rounds of the wall time over the",
             "floor's in the same round: decoding the input and encoding colornet's exact output file with libpng,",
             "nothing quantized. Peak is the largest resident set.", ""]
    lines += ["| photo | size | tool | median s | x floor | peak MB | PSNR dB | output KB |", "|---|---|---|---:|---:|---:|---:|---:|"]
    for stem, row in results.items():
        for name in names:
            r = row[name]
            lines.append(f"| {stem} | {row['dims']} | {name} | {r['median']:.3f} | {r['ratio']:.2f} | {r['peak']/2**20:.1f} | "
                         f"{r['psnr']:.2f} | {r['size']/1024:.0f} |")
    default = [row["colornet"]["ratio"] for row in results.values()]
    s1 = [row["colornet sFactor 1"]["ratio"] for row in results.values()]
    big = [stem for stem, row in results.items() if row["pixels"] >= 1_000_000]
    peers = [n for n in names if not n.startswith("colornet") and n != "floor"]
    faster = [stem for stem in big if all(results[stem]["colornet"]["median"] < results[stem][p]["median"] for p in peers)]
    memory_ok = [stem for stem, row in results.items()
                 if row["colornet"]["peak"] <= 4.5 * row["pixels"] + 16 * 2**20 and row["colornet sFactor 1"]["peak"] <= 4.5 * row["pixels"] + 16 * 2**20]
    lines += ["", "## Against the targets", "",
              "| measure | target | measured |", "|---|---|---|",
              f"| colornet default, geometric mean x floor | at most 1.05 | {geomean(default):.3f} |",
              f"| colornet default, worst photo x floor | at most 1.4 | {max(default):.3f} ({max(results, key=lambda s: results[s]['colornet']['ratio'])}) |",
              f"| colornet sFactor 1, geometric mean x floor | at most 2.0 | {geomean(s1):.3f} |",
              f"| photos of 1 MP or more where colornet beats every peer | all {len(big)} | {len(faster)} of {len(big)} |",
              f"| photos within 4.5 bytes/pixel + 16 MiB peak memory | all {len(results)} | {len(memory_ok)} of {len(results)} |"]
    for label, _ in extras:
        if label == args.before:
            continue   # its own section below, the other way round
        for suffix in ("", " sFactor 1"):
            ratios = {p.stem: paired(p, f"colornet {label}{suffix}", f"colornet{suffix}") for p in photos}
            target = {"portable": "at most 1.3" if not suffix else "at most 1.5"}.get(label, "-")
            lines.append(f"| colornet {label}{suffix} / colornet{suffix}: mate_warm; geometric mean (worst) | {target} | "
                         f"{ratios.get('mate_warm', float('nan')):.3f}; {geomean(list(ratios.values())):.3f} ({max(ratios.values()):.3f}) |")
    if args.before:
        lines += before_and_after(results, photos, args.before, paired)
    if library is not None:
        lines += ["", "## The library in one process", "",
                  "colornet_library_bench against libcolornet.so: one process over every photo (after a pass of its own),",
                  "once in each round. convert_file is colornet_convert_file, file to file; quantize is colornet_quantize",
                  "on pixels decoded beforehand (no file, no PNG). Medians over the rounds, beside the colornet command's",
                  "wall time per process (its median above). The library wrote the command's exact bytes for every photo.", "",
                  "| photo | size | colornet command s | convert_file s | quantize s | convert_file / command |",
                  "|---|---|---:|---:|---:|---:|"]
        shares = []
        for photo in photos:
            row = results[photo.stem]
            command = row["colornet"]["median"]
            convert = statistics.median(in_process[photo][0])
            quantize = statistics.median(in_process[photo][1])
            shares.append(convert / command)
            lines.append(f"| {photo.stem} | {row['dims']} | {command:.4f} | {convert:.4f} | {quantize:.4f} | {convert / command:.2f} |")
        lines.append(f"| geometric mean | | | | | {geomean(shares):.2f} |")
    lines += ["", "Geometric mean ratio to the floor, per tool:", ""]
    for name in names:
        lines.append(f"- {name}: {geomean([row[name]['ratio'] for row in results.values()]):.2f}")
    if args.micro and args.micro.exists():
        lines += ["", "## Micro-benchmarks", "", "```", args.micro.read_text().strip(), "```"]
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.md").write_text("\n".join(lines) + "\n")
    chart(results, names, args.out / "chart.svg")
    crop_photo = args.photos / "rocket.png"
    if crop_photo.exists():
        crops(args.build, crop_photo, args.out / "crops.png")
    shutil.rmtree(work)
    print("\n".join(lines))


def before_and_after(results, photos, before, paired):
    """The ratios to the floor of the revision before and of this one, at
    default settings and at sFactor 1, and this one's time over the one
    before's within each round."""
    lines = ["", f"## Before and after: {before} and this revision", "",
             f"x floor as above for colornet {before} and colornet in the same rounds; this / {before} is the median over",
             "the rounds of this revision's time over that revision's in the same round, per photo.", "",
             f"| settings | measure | {before} x floor | this x floor | this / {before} |", "|---|---|---:|---:|---:|"]
    for suffix, settings in (("", "default"), (" sFactor 1", "sFactor 1")):
        old, new = f"colornet {before}{suffix}", f"colornet{suffix}"
        old_ratios = {s: results[s][old]["ratio"] for s in results}
        new_ratios = {s: results[s][new]["ratio"] for s in results}
        between = {p.stem: paired(p, new, old) for p in photos}
        worst_old = max(old_ratios, key=old_ratios.get)
        worst_new = max(new_ratios, key=new_ratios.get)
        worst_between = max(between, key=between.get)
        lines.append(f"| {settings} | geometric mean | {geomean(list(old_ratios.values())):.3f} | "
                     f"{geomean(list(new_ratios.values())):.3f} | {geomean(list(between.values())):.3f} |")
        lines.append(f"| {settings} | worst photo | {old_ratios[worst_old]:.3f} ({worst_old}) | "
                     f"{new_ratios[worst_new]:.3f} ({worst_new}) | {between[worst_between]:.3f} ({worst_between}) |")
    return lines


def platform_name():
    """The CPU's model name, family and model, and its widest vector units."""
    try:
        fields = {}
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
        flags = fields.get("flags", "").split()
        vectors = [f for f in ("avx2", "avx512f", "avx512bw", "avx512vl") if f in flags]
        return (f"{fields.get('model name', 'unknown CPU')}, family {fields.get('cpu family', '?')} "
                f"model {fields.get('model', '?')}, {' '.join(vectors) or 'no avx2'}")
    except OSError:
        return "unknown CPU"


if __name__ == "__main__":
    main()
