#!/usr/bin/env python3
"""Transparent pictures: colornet with alpha kept (at its defaults and with
the recommended refinement) and with alpha dropped, against pngquant --nofs
at --speed 10 and at its default speed, 256 colours, on the pictures drawn
for bench/alpha (icons, buttons, glows, sprites, cursors with soft edges and
shadows), real icons of a Debian icon theme (256x256 and 32x32) and
PngSuite's RGBA and colour-key files. For each picture and quantizer: the
PSNR of the result against the source, both composited over black and over
white (the mean of the two squared errors), the pixels opaque in the source
and translucent in the result, the pixels hidden in the source and visible
in the result, the output size and the wall and CPU time (the median of
interleaved rounds, one process a conversion, start-up included). Then
colornet's own time on opaque photos with alpha kept against dropped: they
take the same path. Writes alpha.md into the output folder."""

import argparse
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PNGSUITE = ["basn6a08", "basn6a16", "basi6a08", "basi6a16", "bgan6a08", "bgan6a16", "bgwn6a08", "bgyn6a16",
            "tbbn2c16", "tbgn2c16", "tbrn2c08"]
OPAQUE_PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "hubble_deep_field.png", "rocket.png"]
PSNR_CAP = 99.0   # an exact result
ICON_SIZES = ["256x256", "32x32"]
ICONS_A_SIZE = 24   # icons of each size, evenly spread over the theme's sorted list
CONVERT = "/usr/bin/convert"   # ImageMagick


def methods(bench):
    return {
        "colornet keep-alpha": lambda src, dst: [bench, "convert", "1", src, dst],
        "colornet keep-alpha best": lambda src, dst: [bench, "convert", "1", src, dst, "best"],
        "colornet alpha dropped": lambda src, dst: [bench, "convert", "0", src, dst],
        "pngquant --nofs --speed 10": lambda src, dst: ["pngquant", "--nofs", "--speed", "10", "--force",
                                                        "--output", dst, "256", src],
        "pngquant --nofs": lambda src, dst: ["pngquant", "--nofs", "--force", "--output", dst, "256", src],
    }


def run_timed(command):
    """Wall time and CPU time (user + system) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def compare(bench, source, result):
    out = subprocess.run([bench, "compare", source, result], check=True, capture_output=True, text=True).stdout
    psnr, turned, shown = out.split()
    return float(psnr), int(turned), int(shown)


def measure(bench, pictures, rounds, scratch):
    table = methods(bench)
    results = {}
    for picture in pictures:
        for name in table:
            results[(picture, name)] = {"times": [], "cpu": []}
    jobs = [(p, n) for p in pictures for n in table]
    for round_number in range(rounds + 1):   # round 0 warms the caches and is not counted
        random.Random(round_number).shuffle(jobs)
        for picture, name in jobs:
            out = os.path.join(scratch, f"{Path(picture).stem}-{abs(hash(name))}.png")
            if os.path.exists(out):
                os.remove(out)
            elapsed, cpu = run_timed(table[name](picture, out))
            entry = results[(picture, name)]
            if round_number > 0:
                entry["times"].append(elapsed)
                entry["cpu"].append(cpu)
            if round_number == rounds:
                entry["psnr"], entry["turned"], entry["shown"] = compare(bench, picture, out)
                entry["bytes"] = os.path.getsize(out)
    return results


def is_rgba(path):
    """True for an 8-bit RGBA PNG (colour type 6)."""
    header = Path(path).read_bytes()[:26]
    return len(header) == 26 and header[24] == 8 and header[25] == 6


def theme_icons(theme):
    """ICONS_A_SIZE RGBA icons of each size, evenly spread over the sorted list."""
    chosen = []
    for size in ICON_SIZES:
        found = sorted(p for p in Path(theme, size).rglob("*.png") if is_rgba(p))
        if not found:
            continue
        step = max(1, len(found) // ICONS_A_SIZE)
        chosen += [str(p) for p in found[::step][:ICONS_A_SIZE]]
    return chosen


def opaque_rgba(photos, scratch):
    """Each photo, and an RGBA copy of it with every alpha 255 (ImageMagick)."""
    pictures = []
    for photo in photos:
        copy = os.path.join(scratch, Path(photo).stem + "-rgba.png")
        subprocess.run([CONVERT, photo, "-alpha", "opaque", "-define", "png:color-type=6", copy], check=True)
        pictures += [photo, copy]
    return pictures


def opaque_times(bench, photos, rounds, scratch):
    """colornet on opaque photos, alpha kept against dropped; also checks the bytes agree."""
    rows = []
    for photo in photos:
        outs = {}
        times = {0: [], 1: []}
        cpus = {0: [], 1: []}
        for round_number in range(rounds + 1):
            for keep in (0, 1) if round_number % 2 == 0 else (1, 0):
                out = os.path.join(scratch, f"opaque-{keep}.png")
                if os.path.exists(out):
                    os.remove(out)
                elapsed, cpu = run_timed([bench, "convert", str(keep), photo, out])
                if round_number > 0:
                    times[keep].append(elapsed)
                    cpus[keep].append(cpu)
                outs[keep] = Path(out).read_bytes()
        rows.append((Path(photo).name, statistics.median(times[0]), statistics.median(times[1]),
                     statistics.median(cpus[0]), statistics.median(cpus[1]), outs[0] == outs[1]))
    return rows


def geometric_mean(values):
    product = 1.0
    for value in values:
        product *= value
    return product ** (1.0 / len(values))


def describe_machine():
    fields = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    return (f"{fields.get('model name', 'unknown CPU')} (family {fields.get('cpu family', '?')}, "
            f"model {fields.get('model', '?')}), {os.cpu_count()} cores")


def load_average():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def targets(subset, results):
    """The checks the keep-alpha engine is held to, each with what was measured."""
    median = lambda n: statistics.median(min(results[(p, n)]["psnr"], PSNR_CAP) for p in subset)
    total = lambda n, key: sum(statistics.median(results[(p, n)][key]) for p in subset)
    above = sum(1 for p in subset
                if results[(p, "colornet keep-alpha best")]["psnr"] >= results[(p, "pngquant --nofs")]["psnr"])
    checks = [
        ("keep-alpha best: median composite PSNR at least pngquant --nofs's",
         median("colornet keep-alpha best") >= median("pngquant --nofs"),
         f"{median('colornet keep-alpha best'):.2f} against {median('pngquant --nofs'):.2f} dB"),
        ("keep-alpha best: at least pngquant --nofs's PSNR on three quarters of the pictures",
         4 * above >= 3 * len(subset), f"{above} of {len(subset)}"),
        ("keep-alpha: median composite PSNR at least pngquant --nofs --speed 10's",
         median("colornet keep-alpha") >= median("pngquant --nofs --speed 10"),
         f"{median('colornet keep-alpha'):.2f} against {median('pngquant --nofs --speed 10'):.2f} dB"),
        ("keep-alpha best: whole-folder wall time at most pngquant --nofs --speed 10's",
         total("colornet keep-alpha best", "times") <= total("pngquant --nofs --speed 10", "times"),
         f"{1000 * total('colornet keep-alpha best', 'times'):.0f} against "
         f"{1000 * total('pngquant --nofs --speed 10', 'times'):.0f} ms"),
        ("keep-alpha: CPU time at most 1.3 times the alpha-dropped run's",
         total("colornet keep-alpha", "cpu") <= 1.3 * total("colornet alpha dropped", "cpu"),
         f"{total('colornet keep-alpha', 'cpu') / total('colornet alpha dropped', 'cpu'):.2f} times"),
        ("no opaque pixel made translucent, no hidden pixel made visible, by colornet",
         all(results[(p, n)]["turned"] == 0 and results[(p, n)]["shown"] == 0
             for p in subset for n in ("colornet keep-alpha", "colornet keep-alpha best")), ""),
    ]
    return checks


def write_report(out, pictures, own, icons, results, opaque, rounds, machine, load_start, load_end,
                 pngquant_version):
    names = list(methods("x"))
    lines = ["# Transparent pictures: colornet keep-alpha against pngquant", "",
             f"{machine}; load average {load_start} at the start, {load_end} at the end (the machine is shared). "
             f"256 colours, no dithering; pngquant {pngquant_version}. Wall time and CPU time (user + system): the "
             f"median of {rounds} interleaved rounds after a warm-up, one process a conversion, start-up included; "
             "on a loaded machine CPU time is the steadier of the two. Made by `scripts/bench.sh alpha`.", "",
             "Composite PSNR: the result and the source both composited over black and over white, the mean of the "
             "two squared errors (8-bit samples as stored; 16-bit sources rounded to 8 bits). Opaque to translucent: "
             "pixels with alpha 255 in the source and below 255 in the result.", ""]

    def summary(label, subset):
        lines.append(f"## Summary: {label} ({len(subset)} pictures)")
        lines.append("")
        lines.append("| | " + " | ".join(names) + " |")
        lines.append("|---|" + "---:|" * len(names))
        row = lambda title, f: lines.append(f"| {title} | " + " | ".join(f(n) for n in names) + " |")
        row("median composite PSNR, dB",
            lambda n: f"{statistics.median(min(results[(p, n)]['psnr'], PSNR_CAP) for p in subset):.2f}")
        row("lowest composite PSNR, dB", lambda n: f"{min(results[(p, n)]['psnr'] for p in subset):.2f}")
        row("at or above pngquant --nofs, pictures", lambda n: str(sum(
            1 for p in subset if results[(p, n)]["psnr"] >= results[(p, "pngquant --nofs")]["psnr"])))
        row("opaque to translucent, pixels", lambda n: str(sum(results[(p, n)]["turned"] for p in subset)))
        row("hidden made visible, pixels", lambda n: str(sum(results[(p, n)]["shown"] for p in subset)))
        row("total size, bytes", lambda n: str(sum(results[(p, n)]["bytes"] for p in subset)))
        for key, label in (("times", "wall time"), ("cpu", "CPU time")):
            row(f"total {label}, ms",
                lambda n, key=key: f"{1000 * sum(statistics.median(results[(p, n)][key]) for p in subset):.1f}")
            base = names[0]
            row(f"{label} / keep-alpha's, geometric mean", lambda n, key=key: "{:.2f}".format(geometric_mean(
                [statistics.median(results[(p, n)][key]) / statistics.median(results[(p, base)][key])
                 for p in subset])))
        lines.append("")

    real = own + icons
    lines.append(f"## Targets: the drawn pictures and the icons ({len(real)} pictures)")
    lines.append("")
    lines.append("| target | met | measured |")
    lines.append("|---|---|---|")
    for label, met, measured in targets(real, results):
        lines.append(f"| {label} | {'yes' if met else 'NO'} | {measured} |")
    lines.append("")
    summary("the drawn pictures and the icons", real)
    summary("the pictures of bench/alpha", own)
    summary("the icons of a Debian icon theme", icons)
    summary("all, PngSuite included", pictures)
    lines += ["PngSuite's files carry gAMA 1.0; pngquant converts such colours to sRGB, colornet keeps the samples "
              "as stored, and the comparison reads samples as stored, so pngquant's PSNR on them is low for that "
              "reason and not for its palette. The first summaries leave them out.", ""]

    lines.append("## Every picture")
    lines.append("")
    lines.append("Composite PSNR dB / opaque to translucent / bytes / wall ms.")
    lines.append("")
    lines.append("| picture | " + " | ".join(names) + " |")
    lines.append("|---|" + "---:|" * len(names))
    for p in pictures:
        cells = []
        for n in names:
            r = results[(p, n)]
            cells.append(f"{min(r['psnr'], PSNR_CAP):.2f} / {r['turned']} / {r['bytes']} / "
                         f"{1000 * statistics.median(r['times']):.1f}")
        label = Path(p).name if p not in icons else "/".join(Path(p).parts[-3:])
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("")

    lines.append("## Opaque photos: alpha kept against dropped")
    lines.append("")
    lines.append("RGB photos, and RGBA copies of them with every alpha 255, take the default path in both modes "
                 "(the RGBA copy is read with its alpha and found opaque); the bytes must agree.")
    lines.append("")
    lines.append("| photo | dropped, ms | kept, ms | kept / dropped | CPU dropped, ms | CPU kept, ms | "
                 "CPU kept / dropped | same bytes |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---|")
    for name, dropped, kept, cpu_dropped, cpu_kept, same in opaque:
        lines.append(f"| {name} | {1000 * dropped:.1f} | {1000 * kept:.1f} | {kept / dropped:.3f} | "
                     f"{1000 * cpu_dropped:.1f} | {1000 * cpu_kept:.1f} | {cpu_kept / cpu_dropped:.3f} | "
                     f"{'yes' if same else 'NO'} |")
    lines.append(f"| geometric mean | | | {geometric_mean([r[2] / r[1] for r in opaque]):.3f} | | | "
                 f"{geometric_mean([r[4] / r[3] for r in opaque]):.3f} | |")
    lines.append("")
    Path(out, "alpha.md").write_text("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build folder holding bench/colornet_alpha_bench")
    parser.add_argument("--shared", required=True, help="the shared folder (corpus/pngsuite, corpus/photos)")
    parser.add_argument("--pictures", required=True, help="the folder of translucent pictures")
    parser.add_argument("--icons", required=True, help="an icon theme's folder with 256x256 and 32x32 inside")
    parser.add_argument("--out", required=True, help="where alpha.md goes")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    bench = str(Path(args.build, "bench", "colornet_alpha_bench"))
    own = sorted(str(p) for p in Path(args.pictures).glob("*.png") if p.name != "checkerboard.png")
    suite = [str(Path(args.shared, "corpus", "pngsuite", f"{name}.png")) for name in PNGSUITE]
    icons = theme_icons(args.icons)
    pictures = own + icons + suite
    photos = [str(Path(args.shared, "corpus", "photos", name)) for name in OPAQUE_PHOTOS]
    pngquant_version = subprocess.run(["pngquant", "--version"], capture_output=True, text=True).stdout.split()[0]
    load_start = load_average()
    with tempfile.TemporaryDirectory() as scratch:
        results = measure(bench, pictures, args.rounds, scratch)
        opaque = opaque_times(bench, opaque_rgba(photos, scratch), args.rounds, scratch)
    write_report(args.out, pictures, own, icons, results, opaque, args.rounds, describe_machine(), load_start,
                 load_average(), pngquant_version)
    print(Path(args.out, "alpha.md").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
