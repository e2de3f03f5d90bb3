"""Debian's libvips, unchanged, saving paletted PNGs on colornet's libimagequant.so.0.

    vips_test.py <folder of our libimagequant.so.0> <shared folder> <work folder>

libvips links libimagequant.so.0 and quantizes through it when a PNG is
saved with the palette option. The `vips` command runs with our library
first on the library path: ldd shows what it would load, the loader's own
log (LD_DEBUG=libs) shows what it did load, and the saved pictures show that
vips's settings (bit depth, dithering, quality, effort) reach the library.
Exit 77 (skipped) when vips, Pillow or numpy is missing.
"""
import os
import subprocess
import sys

import peer_run

np, Image = peer_run.imaging()
VIPS = "/usr/bin/vips"
peer_run.require(VIPS, "libvips-tools")
peer = peer_run.Run(sys.argv)
# vips stalls at start-up with the AddressSanitizer or ThreadSanitizer
# runtime preloaded, on Debian's library as on ours and with no palette
# asked for.
if "libasan" in peer.preload or "libtsan" in peer.preload:
    peer_run.skip("vips does not start with the sanitizer runtime preloaded")
peer.preload_runtime()
lib, photos, suite, work, env = peer.lib, peer.photos, peer.suite, peer.work, peer.env
ours = os.path.realpath(os.path.join(lib, "libimagequant.so.0"))
check = peer.check


def vips(*arguments, extra_env=None):
    run = subprocess.run([VIPS, *arguments], env=dict(env, **(extra_env or {})), capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout + run.stderr)
    return run


def premultiplied(path):
    pixels = np.asarray(Image.open(path).convert("RGBA"), dtype=np.float64)
    return np.concatenate([pixels[..., :3] * pixels[..., 3:] / 255, pixels[..., 3:]], axis=-1)


def psnr(original, converted):
    """Colour as seen over black, and alpha; vips keeps the pixel values
    as they are (no gamma conversion)."""
    mse = np.mean((premultiplied(original) - premultiplied(converted)) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255 ** 2 / mse)


def palette_size(picture):
    return len(picture.getpalette()) // 3


def nearest_share(original, converted):
    picture = Image.open(converted)
    return peer_run.nearest_share(original, picture, palette_size(picture))


# ldd: libvips brings in libimagequant.so.0, resolved to ours.
ldd = subprocess.run(["ldd", VIPS], env=env, capture_output=True, text=True).stdout
loaded = [line.split("=>")[1].split("(")[0].strip() for line in ldd.splitlines() if "libimagequant.so.0" in line]
check("libvips.so.42" in ldd and len(loaded) == 1 and os.path.realpath(loaded[0]) == ours,
      f"ldd vips: libimagequant.so.0 => {loaded[0] if loaded else 'none'}")

photo = os.path.join(photos, "chelsea.png")
size = Image.open(photo).size

# The loader's log of a palette save: ours is the libimagequant initialised, and no other.
out = os.path.join(work, "copy-chelsea.png")
run = vips("copy", photo, out + "[palette]", extra_env={"LD_DEBUG": "libs"})
initialised = [line.split("calling init:")[1].strip() for line in run.stderr.splitlines()
               if "calling init:" in line and "libimagequant" in line]
check(run.returncode == 0 and [os.path.realpath(path) for path in initialised] == [ours],
      f"vips copy [palette]: libimagequant initialised from {initialised}")

# Saves through the library: paletted, the same size, no more entries than
# asked for, close to the original.
cases = [  # name, source, pngsave options, most entries, least PSNR
    ("default", photo, [], 256, 30.0),
    ("bitdepth 4", photo, ["--bitdepth", "4"], 16, 28.0),
    ("bitdepth 2", photo, ["--bitdepth", "2"], 4, 22.0),
    ("effort 1", photo, ["--effort", "1"], 256, 30.0),
    ("effort 10", photo, ["--effort", "10"], 256, 30.0),
    ("RGBA, translucent", os.path.join(suite, "basn6a08.png"), [], 256, 30.0),
    ("grey: 256 levels fit", os.path.join(suite, "basn0g08.png"), [], 256, 40.0),
    ("two levels: exact", os.path.join(suite, "basn0g01.png"), [], 256, 99.0),
]
saved = {}
for name, source, options, most, least in cases:
    out = os.path.join(work, "pngsave-" + name.split(":")[0].replace(" ", "-").replace(",", "") + ".png")
    if os.path.exists(out):
        os.remove(out)
    run = vips("pngsave", source, out, "--palette", *options)
    if run.returncode != 0 or not os.path.exists(out):
        check(False, f"{name}: vips pngsave exit {run.returncode}")
        continue
    picture = Image.open(out)
    value = psnr(source, out)
    saved[name] = out
    check(picture.mode == "P" and picture.size == Image.open(source).size and palette_size(picture) <= most
          and value >= least,
          f"{name}: {picture.mode} {picture.size}, {palette_size(picture)} entries (<= {most}), "
          f"PSNR {value:.1f} dB (>= {least})")

# The translucent picture keeps its alpha in the palette (tRNS).
if "RGBA, translucent" in saved:
    alpha = np.asarray(Image.open(saved["RGBA, translucent"]).convert("RGBA"))[..., 3]
    check(0 < np.count_nonzero((alpha > 0) & (alpha < 255)), "RGBA: translucent pixels kept")

# --dither 0: every pixel at its closest entry; the default (1) dithers.
out = os.path.join(work, "pngsave-dither0.png")
run = vips("pngsave", photo, out, "--palette", "--dither", "0")
plain = nearest_share(photo, out) if run.returncode == 0 else 0.0
dithered = nearest_share(photo, saved["default"]) if "default" in saved else 1.0
check(plain > 0.999, f"--dither 0: {plain:.4f} of the pixels at their closest entry")
check(dithered < 0.995, f"default dithering: {dithered:.4f} at their closest entry")

# --Q: a low quality target is met with fewer colours than the default.
out = os.path.join(work, "pngsave-Q10.png")
run = vips("pngsave", photo, out, "--palette", "--Q", "10")
few = palette_size(Image.open(out)) if run.returncode == 0 else 256
full = palette_size(Image.open(saved["default"])) if "default" in saved else 0
check(run.returncode == 0 and few < full and psnr(photo, out) > 22,
      f"--Q 10: {few} entries, fewer than the default's {full}")

peer.finish()
