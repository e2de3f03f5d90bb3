"""Reads each NAME.png with Pillow and compares its pixels, as red, green,
blue, alpha, with NAME.rgba (what libpng reads). Exits 1 on any difference."""
import sys

from PIL import Image

failed = False
for name in sys.argv[1:]:
    with Image.open(name + ".png") as picture:
        pixels = picture.convert("RGBA").tobytes()
    with open(name + ".rgba", "rb") as expected_file:
        expected = expected_file.read()
    if pixels != expected:
        failed = True
        print(f"{name}.png: Pillow reads other pixels ({picture.mode}, {len(pixels)} bytes)")
sys.exit(1 if failed else 0)
