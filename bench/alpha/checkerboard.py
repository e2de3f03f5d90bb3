"""Makes checkerboard.png for the README: badge_128.png over a checkerboard as
it is, with alpha dropped and with alpha kept (64 colours), side by side.
Run with the colornet package importable:
    PYTHONPATH=<build>/python python3 bench/alpha/checkerboard.py"""

import io
from pathlib import Path

import numpy as np
from PIL import Image

import colornet

HERE = Path(__file__).resolve().parent
PANEL_GAP = 8
SQUARE = 8


def over_checkerboard(image):
    w, h = image.size
    y, x = np.mgrid[0:h, 0:w]
    grey = np.where((x // SQUARE + y // SQUARE) % 2 == 0, 200, 255).astype(np.uint8)
    board = Image.fromarray(np.dstack([grey, grey, grey, np.full_like(grey, 255)]), "RGBA")
    return Image.alpha_composite(board, image).convert("RGB")


def main():
    data = (HERE / "badge_128.png").read_bytes()
    versions = [Image.open(io.BytesIO(data)),
                Image.open(io.BytesIO(colornet.convert_bytes(data, 64))),
                Image.open(io.BytesIO(colornet.convert_bytes(data, 64, keep_alpha=True)))]
    panels = [over_checkerboard(v.convert("RGBA")) for v in versions]
    width, height = panels[0].size
    out = Image.new("RGB", (3 * width + 2 * PANEL_GAP, height), (255, 255, 255))
    for k, panel in enumerate(panels):
        out.paste(panel, (k * (width + PANEL_GAP), 0))
    out.resize((2 * out.width, 2 * out.height), Image.NEAREST).save(HERE / "checkerboard.png", optimize=True)


if __name__ == "__main__":
    main()
