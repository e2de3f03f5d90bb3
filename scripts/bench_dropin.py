"""The same pngquant binary on colornet's libimagequant.so.0 and on Debian's:
butteraugli 3-norm, PSNR, file size and wall time on every shared photo, at
the default settings and at --speed 10. Writes bench/dropin.md.

    bench_dropin.py --lib <folder of our libimagequant.so.0> --photos <folder> --out <bench folder> [--rounds N]
"""
import argparse
import os
import re
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image

PNGQUANT = "/usr/bin/pngquant"
BUTTERAUGLI = "/usr/bin/butteraugli_main"


def loaded_library(env):
    out = subprocess.run(["ldd", PNGQUANT], env=env, capture_output=True, text=True, check=True).stdout
    line = next(line for line in out.splitlines() if "libimagequant.so.0" in line)
    return line.split("=>")[1].split("(")[0].strip()


def convert(env, source, target, settings, rounds):
    """Best wall time and best processor time (user + system) of `rounds`
    runs of pngquant, in milliseconds. Processor time suffers less from
    other work on a shared machine."""
    best_wall = best_cpu = None
    for _ in range(rounds):
        if os.path.exists(target):
            os.remove(target)
        start = time.perf_counter()
        process = subprocess.Popen([PNGQUANT, *settings, "--output", target, source], env=env)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = (time.perf_counter() - start) * 1000
        if process.returncode != 0:
            raise RuntimeError(f"pngquant {settings} {source}: exit {process.returncode}")
        cpu = (usage.ru_utime + usage.ru_stime) * 1000
        best_wall = wall if best_wall is None else min(best_wall, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return best_wall, best_cpu


def psnr(source, target):
    a = np.asarray(Image.open(source).convert("RGB"), dtype=np.float64)
    b = np.asarray(Image.open(target).convert("RGB"), dtype=np.float64)
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def butteraugli(source, target):
    out = subprocess.run([BUTTERAUGLI, source, target], capture_output=True, text=True, check=True).stdout
    return float(re.search(r"3-norm:\s*([0-9.]+)", out).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--photos", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    ours = dict(os.environ, LD_LIBRARY_PATH=args.lib)
    debian = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    libraries = [("colornet", ours), ("Debian 2.17", debian)]
    paths = {name: loaded_library(env) for name, env in libraries}
    settings = [("default", []), ("--speed 10", ["--speed", "10"])]
    photos = sorted(name for name in os.listdir(args.photos) if name.endswith(".png"))
    cpu = next(line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name"))
    load_before = open("/proc/loadavg").read().split()[:3]

    rows = []
    with tempfile.TemporaryDirectory() as work:
        for photo in photos:
            source = os.path.join(args.photos, photo)
            size = Image.open(source).size
            for setting, arguments in settings:
                measured = {}
                for name, env in libraries:
                    target = os.path.join(work, f"{name[:3]}-{photo}")
                    ms, processor = convert(env, source, target, ["--force", *arguments], args.rounds)
                    measured[name] = (ms, os.path.getsize(target), psnr(source, target), butteraugli(source, target),
                                      processor)
                    print(f"{photo} {setting} {name}: {ms:.0f} ms ({processor:.0f} ms processor), "
                          f"{measured[name][1]} bytes, "
                          f"{measured[name][2]:.2f} dB, butteraugli {measured[name][3]:.3f}", flush=True)
                rows.append((photo, size, setting, measured))
    load_after = open("/proc/loadavg").read().split()[:3]

    lines = [
        "# pngquant on colornet's libimagequant.so.0 and on Debian's",
        "",
        "Written by `scripts/bench.sh dropin`: Debian's `pngquant` 2.17 binary, unchanged, run once with",
        "colornet's `libimagequant.so.0` first on `LD_LIBRARY_PATH` and once with Debian's",
        f"`libimagequant0` 2.17 (`ldd`: {paths['colornet']} and {paths['Debian 2.17']}),",
        "on every shared photo, at the default settings (speed 4, dithering on) and at `--speed 10`.",
        "Time: the best of "
        f"{args.rounds} runs of the whole command (PNG read and write included), wall and processor (user +",
        "system, which other work on the machine disturbs less). Butteraugli: Debian's",
        "`butteraugli_main` (libjxl-devtools), 3-norm, lower is better; PSNR over RGB.",
        "",
        f"CPU: {cpu}, {os.cpu_count()} cores shared with other developers' builds; load average "
        f"{' '.join(load_before)} before, {' '.join(load_after)} after.",
        "",
        "| photo | size | settings | time colornet | time Debian | processor colornet | processor Debian "
        "| bytes colornet | bytes Debian | PSNR colornet | PSNR Debian | butteraugli colornet | butteraugli Debian |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for photo, size, setting, m in rows:
        c, d = m["colornet"], m["Debian 2.17"]
        lines.append(f"| {photo} | {size[0]}x{size[1]} | {setting} | {c[0]:.0f} ms | {d[0]:.0f} ms "
                     f"| {c[4]:.0f} ms | {d[4]:.0f} ms | {c[1]} | {d[1]} "
                     f"| {c[2]:.2f} | {d[2]:.2f} | {c[3]:.3f} | {d[3]:.3f} |")
    lines.append("")
    for setting, _ in settings:
        chosen = [m for _, _, s, m in rows if s == setting]
        wins = sum(1 for m in chosen if m["colornet"][3] <= m["Debian 2.17"][3])
        time_ratio = sum(m["colornet"][0] for m in chosen) / sum(m["Debian 2.17"][0] for m in chosen)
        size_ratio = sum(m["colornet"][1] for m in chosen) / sum(m["Debian 2.17"][1] for m in chosen)
        psnr_gain = np.mean([m["colornet"][2] - m["Debian 2.17"][2] for m in chosen])
        ratios = [m["colornet"][0] / m["Debian 2.17"][0] for m in chosen]
        cpu_ratio = sum(m["colornet"][4] for m in chosen) / sum(m["Debian 2.17"][4] for m in chosen)
        lines.append(f"- **{setting}**: butteraugli at most Debian's on {wins} of {len(chosen)} photos; "
                     f"total time {time_ratio:.2f} x Debian's (per photo {min(ratios):.2f} to {max(ratios):.2f}), "
                     f"processor time {cpu_ratio:.2f} x; "
                     f"files {size_ratio:.2f} x; PSNR {psnr_gain:+.2f} dB on average.")
        if setting == "default":
            worse = ", ".join(f"{photo} ({m['colornet'][3]:.3f} against {m['Debian 2.17'][3]:.3f})"
                              for photo, _, s, m in rows if s == setting and m["colornet"][3] > m["Debian 2.17"][3])
            lines.append(f"  Target (butteraugli at most Debian's on at least 8 of 10 photos, in at most half its "
                         f"time): quality {'met' if wins >= 8 else 'not met'} ({wins} of {len(chosen)}), time "
                         f"{'met' if time_ratio <= 0.5 else 'not met'} in wall time ({time_ratio:.2f}) and "
                         f"{'met' if cpu_ratio <= 0.5 else 'not met'} in processor time ({cpu_ratio:.2f}). "
                         f"Higher butteraugli than Debian's: {worse or 'none'}.")
    lines.append("")
    with open(os.path.join(args.out, "dropin.md"), "w") as out:
        out.write("\n".join(lines))
    print("\n".join(lines[-4:]))


if __name__ == "__main__":
    main()
