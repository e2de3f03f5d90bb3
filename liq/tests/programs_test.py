"""Debian's pngquant and Pillow, unchanged, on colornet's libimagequant.so.0.

    programs_test.py <folder of our libimagequant.so.0> <shared folder> <work folder>

pngquant runs with our library first on the library path (ldd shows which
one it loads) and converts photos and PngSuite pictures; its options reach
the library: --quality (exit 99 when the minimum is out of reach), --speed,
--nofs, --posterize, --skip-if-larger. Pillow's Image.quantize with the
LIBIMAGEQUANT method runs in a Python started with the same path. Exit 77
(skipped) when pngquant, Pillow or numpy is missing.
"""
import os
import shutil
import subprocess
import sys

import peer_run

np, Image = peer_run.imaging()
PNGQUANT = "/usr/bin/pngquant"
peer_run.require(PNGQUANT, "pngquant")
peer = peer_run.Run(sys.argv)
peer.preload_runtime()
lib, photos, suite, work, env = peer.lib, peer.photos, peer.suite, peer.work, peer.env
check = peer.check


def pngquant(*arguments):
    """Runs pngquant on our library; returns its exit status."""
    run = subprocess.run([PNGQUANT, *arguments], env=env, capture_output=True, text=True)
    if run.returncode not in (0, 98, 99):
        print(run.stdout + run.stderr)
    return run.returncode


def rgba(path):
    """The pixels in the usual encoding: pngquant writes gamma 0.45455
    whatever the gamma of its input (PngSuite's are mostly 1.0)."""
    picture = Image.open(path)
    pixels = np.asarray(picture.convert("RGBA"), dtype=np.float64)
    gamma = picture.info.get("gamma", 0.45455)
    if abs(gamma - 0.45455) > 1e-4:
        pixels[..., :3] = 255 * (pixels[..., :3] / 255) ** (0.45455 / gamma)
    return pixels


def psnr(original, converted):
    a, b = rgba(original), rgba(converted)
    # Colour seen over black, as the picture shows it, and alpha itself.
    pa = a[..., :3] * a[..., 3:] / 255
    pb = b[..., :3] * b[..., 3:] / 255
    mse = (np.mean((pa - pb) ** 2) * 3 + np.mean((a[..., 3] - b[..., 3]) ** 2)) / 4
    return 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def paletted(path):
    picture = Image.open(path)
    picture.load()
    return picture


def entries_used(picture):
    return int(np.asarray(picture).max()) + 1


def nearest_share(original, converted):
    picture = paletted(converted)
    return peer_run.nearest_share(original, picture, entries_used(picture))


# ldd: pngquant loads our library.
ldd = subprocess.run(["ldd", PNGQUANT], env=env, capture_output=True, text=True).stdout
loaded = [line for line in ldd.splitlines() if "libimagequant.so.0" in line]
check(len(loaded) == 1 and os.path.realpath(lib) in os.path.realpath(loaded[0].split("=>")[1].split("(")[0].strip()),
      f"ldd: {loaded[0].strip() if loaded else 'no libimagequant'}")

# Every liq_ call pngquant and Pillow need is exported, without a version,
# under the soname they ask for.
ours = os.path.join(lib, "libimagequant.so.0")


def dynamic_symbols(path):
    out = subprocess.run(["objdump", "-T", path], capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines() if " liq_" in line]


if shutil.which("objdump"):
    exported = {fields[-1]: fields for fields in dynamic_symbols(ours) if "*UND*" not in fields}
    users = [PNGQUANT] + [os.path.join(root, name) for root, _, names in os.walk("/usr/lib/python3/dist-packages/PIL")
                          for name in names if name.startswith("_imaging.") and name.endswith(".so")]
    needed = {fields[-1] for user in users for fields in dynamic_symbols(user) if "*UND*" in fields}
    missing = sorted(needed - exported.keys())
    check(len(needed) >= 20 and not missing, f"{len(needed)} liq_ calls needed by pngquant and Pillow, missing: {missing}")
    versioned = [name for name, fields in exported.items() if fields[-2] != "Base"]
    headers = subprocess.run(["objdump", "-p", ours], capture_output=True, text=True).stdout
    check("SONAME               libimagequant.so.0" in headers and "Version definitions" not in headers
          and not versioned, "soname libimagequant.so.0, no symbol versions")

# Conversions at the default settings: a paletted picture of the same size, close to the original.
cases = [
    (os.path.join(photos, "chelsea.png"), 30.0),
    (os.path.join(photos, "coffee.png"), 30.0),
    (os.path.join(photos, "rocket.png"), 30.0),
    (os.path.join(suite, "basn2c08.png"), 30.0),   # RGB
    (os.path.join(suite, "basn6a08.png"), 30.0),   # RGBA, translucent
    (os.path.join(suite, "basi6a16.png"), 30.0),   # 16-bit RGBA, interlaced
    (os.path.join(suite, "basn0g08.png"), 40.0),   # grey: 256 levels fit
    (os.path.join(suite, "basn3p08.png"), 40.0),   # paletted already
    (os.path.join(suite, "tbrn2c08.png"), 30.0),   # RGB with a transparent colour
    (os.path.join(suite, "basn0g01.png"), 99.0),   # two levels: exact
]
for source, least in cases:
    name = os.path.basename(source)
    out = os.path.join(work, "default-" + name)
    status = pngquant("--force", "--output", out, source)
    if status != 0 or not os.path.exists(out):
        check(False, f"{name}: pngquant exit {status}")
        continue
    picture = paletted(out)
    value = psnr(source, out)
    check(picture.mode == "P" and picture.size == Image.open(source).size and value >= least,
          f"{name}: {picture.mode} {picture.size}, {entries_used(picture)} entries, PSNR {value:.1f} dB (>= {least})")

photo = os.path.join(photos, "chelsea.png")

# --quality: out of reach gives 99 and no file; a low target needs fewer colours.
out = os.path.join(work, "quality.png")
for arguments, expected in [(["--quality", "90-100", "2"], 99), (["--quality", "99-100"], 99)]:
    if os.path.exists(out):
        os.remove(out)
    status = pngquant("--force", *arguments, "--output", out, photo)
    check(status == expected and not os.path.exists(out), f"--quality {' '.join(arguments)}: exit {status}, no file")
status = pngquant("--force", "--quality", "0-30", "--output", out, photo)
few = entries_used(paletted(out)) if status == 0 else 256
check(status == 0 and few < 128, f"--quality 0-30: exit {status}, {few} entries")
status = pngquant("--force", "--quality", "60-80", "--output", out, photo)
middle = entries_used(paletted(out)) if status == 0 else 0
check(status == 0 and few < middle <= 256, f"--quality 60-80: exit {status}, {middle} entries (more than at 0-30)")

# A picture above 262144 pixels: the colour count is searched on a sample, then learnt in full.
large = os.path.join(photos, "hubble_deep_field.png")
out = os.path.join(work, "quality-large.png")
status = pngquant("--force", "--nofs", "--quality", "0-30", "--output", out, large)
large_few = entries_used(paletted(out)) if status == 0 else 256
check(status == 0 and large_few < 128 and psnr(large, out) > 25,
      f"--quality 0-30 on {os.path.basename(large)}: exit {status}, {large_few} entries")

# --speed: both ends work and differ; the slow end is no worse.
speeds = {}
for speed in ("1", "10"):
    out = os.path.join(work, f"speed{speed}.png")
    status = pngquant("--force", "--nofs", "--speed", speed, "--output", out, photo)
    speeds[speed] = psnr(photo, out) if status == 0 else 0.0
    check(status == 0 and speeds[speed] > 30, f"--speed {speed}: exit {status}, PSNR {speeds[speed]:.2f} dB")
check(speeds["1"] > speeds["10"], f"--speed 1 ({speeds['1']:.2f} dB) beats --speed 10 ({speeds['10']:.2f} dB)")

# --nofs: every pixel at its closest entry; the default dithers (most in the
# photo's smooth areas, so most pixels still take their closest entry).
plain = os.path.join(work, "nofs.png")
dithered = os.path.join(work, "default-chelsea.png")
check(pngquant("--force", "--nofs", "--output", plain, photo) == 0, "--nofs runs")
share_plain, share_dithered = nearest_share(photo, plain), nearest_share(photo, dithered)
check(share_plain > 0.999, f"--nofs: {share_plain:.4f} of the pixels at their closest entry")
check(share_dithered < 0.995, f"default: dithered, {share_dithered:.4f} at their closest entry")

# --posterize 4: channels in steps of 17.
out = os.path.join(work, "posterize.png")
status = pngquant("--force", "--posterize", "4", "--output", out, photo)
picture = paletted(out) if status == 0 else None
values = np.array(picture.getpalette()[: 3 * entries_used(picture)]) if picture else np.array([1])
check(status == 0 and np.all(values % 17 == 0) and psnr(photo, out) > 25,
      f"--posterize 4: exit {status}, palette in steps of 17")

# --skip-if-larger: a two-level picture stays as it is (98); a photo is converted.
for source, expected in [(os.path.join(suite, "basn0g01.png"), 98), (photo, 0)]:
    out = os.path.join(work, "skip.png")
    if os.path.exists(out):
        os.remove(out)
    status = pngquant("--force", "--skip-if-larger", "--output", out, source)
    check(status == expected and os.path.exists(out) == (expected == 0),
          f"--skip-if-larger {os.path.basename(source)}: exit {status}")

# Pillow, in a Python started with our library first on the path.
pillow = subprocess.run([sys.executable, "-c", f"""
import numpy as np
from PIL import Image, features
loaded = [line.split()[-1] for line in open('/proc/self/maps') if 'libimagequant' in line]
original = Image.open({photo!r}).convert('RGB')
quantized = original.quantize(colors=64, method=Image.Quantize.LIBIMAGEQUANT)
used = int(np.asarray(quantized).max()) + 1
back = np.asarray(quantized.convert('RGB'), dtype=float)
mse = np.mean((back - np.asarray(original, dtype=float)) ** 2)
print(loaded[0], quantized.mode, used, round(10 * np.log10(255 ** 2 / mse), 2), features.version('libimagequant'))
"""], env=env, capture_output=True, text=True)
print(pillow.stdout + pillow.stderr)
fields = pillow.stdout.split()
check(pillow.returncode == 0 and len(fields) == 5 and os.path.realpath(fields[0]).startswith(os.path.realpath(lib))
      and fields[1] == "P" and int(fields[2]) <= 64 and float(fields[3]) > 24,
      "Pillow quantize(method=LIBIMAGEQUANT): our library, 64 colours at most, PSNR above 24 dB")

peer.finish()
