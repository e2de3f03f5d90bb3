"""What the runs of Debian's programs on our libimagequant.so.0 share.

Each test script is called as

    <script> <folder of our libimagequant.so.0> <shared folder> <work folder>

and exits 77 (skipped) when the program it runs, Pillow or numpy is
missing, 1 when a check fails.
"""
import os
import sys


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def imaging():
    """numpy and Pillow's Image, or a skip without them."""
    try:
        import numpy
        from PIL import Image
    except ImportError as missing:
        skip(missing)
    return numpy, Image


# How much each channel's squared difference counts when colornet judges
# which palette entry is closest: red 3, green 6, blue 1.
CHANNEL_WEIGHTS = (3, 6, 1)


def nearest_share(original, picture, entries):
    """Share of the original's pixels that the paletted picture (Pillow,
    mode P) gives their closest entry among the first `entries`, opaque RGB
    in colornet's weighted distance."""
    np, Image = imaging()
    palette = np.array(picture.getpalette()[: 3 * entries], dtype=np.int64).reshape(-1, 3)
    pixels = np.asarray(Image.open(original).convert("RGB"), dtype=np.int64).reshape(-1, 3)
    chosen = np.asarray(picture, dtype=np.int64).reshape(-1)
    weights = np.array(CHANNEL_WEIGHTS, dtype=np.int64)
    best = np.full(len(pixels), np.iinfo(np.int64).max)
    for entry in palette:
        best = np.minimum(best, ((pixels - entry) ** 2 * weights).sum(axis=1))
    return float(np.mean(((pixels - palette[chosen]) ** 2 * weights).sum(axis=1) == best))


def require(program, package):
    if not os.access(program, os.X_OK):
        skip(f"Debian's {os.path.basename(program)} is not installed (apt-get install {package})")


class Run:
    """The folders from the command line, the environment that puts our
    library first, and the checks made so far."""

    def __init__(self, argv):
        self.lib, shared, self.work = argv[1:4]
        self.photos = os.path.join(shared, "corpus", "photos")
        self.suite = os.path.join(shared, "corpus", "pngsuite")
        os.makedirs(self.work, exist_ok=True)
        self.env = dict(os.environ, LD_LIBRARY_PATH=self.lib)
        # Sanitizer builds: the library needs the runtime the program lacks.
        self.preload = os.environ.get("COLORNET_LIQ_PRELOAD", "")
        self.failures = []

    def preload_runtime(self):
        if self.preload:
            self.env["LD_PRELOAD"] = self.preload
            self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")

    def check(self, condition, what):
        print(("ok   " if condition else "FAIL ") + what)
        if not condition:
            self.failures.append(what)

    def finish(self):
        if self.failures:
            print(f"{len(self.failures)} check(s) failed")
            sys.exit(1)
        print("every check passed")
