"""Every PNG converts: each file of the PNG conformance suite but the corrupt
ones (x...), alpha dropped and kept, through convert() and convert_bytes().
The result, decoded, is the file's own pixels where the file has no more
distinct pixels than colours asked for (its own count, at most 256), and at
least MIN_PSNR dB close to them otherwise: the threshold measured for the C
library (tests/any_png_test.cpp), whose lowest value over the suite is 20.7
dB, while decoding faults (red and blue swapped, rows shifted, colour lost)
measure 4.9 to 19.7 dB.

The files are decoded here by a reader of their own, as libpng decodes them
for the library: palette entries as their colours, grey repeated in red,
green and blue and scaled to 8 bits, 16-bit samples by their high byte,
alpha from the alpha channel, a palette's tRNS or a colour key."""

import math
import struct
import zlib

import numpy as np
import pytest

import colornet
from conftest import SHARED, png_palette

SUITE = SHARED / "corpus" / "pngsuite"
MIN_PSNR = 20.0

# Adam7: first column, first row, column step, row step of each pass.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
SAMPLES = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def unfilter(data, offset, rows, row_bytes, pixel_bytes):
    """The rows of one pass with their filters undone, and the offset after them."""
    out = np.zeros((rows, row_bytes), dtype=np.uint8)
    previous = [0] * row_bytes
    for y in range(rows):
        kind = data[offset]
        line = list(data[offset + 1:offset + 1 + row_bytes])
        offset += 1 + row_bytes
        for x in range(row_bytes):
            a = line[x - pixel_bytes] if x >= pixel_bytes else 0
            b = previous[x]
            c = previous[x - pixel_bytes] if x >= pixel_bytes else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y] = line
        previous = line
    return out, offset


def samples_of(rows, width, depth, channels):
    """The samples of unfiltered rows: (rows, width, channels), 16-bit ones whole."""
    if depth == 16:
        wide = rows.reshape(rows.shape[0], -1, 2).astype(np.uint16)
        values = (wide[..., 0] << 8) | wide[..., 1]
    elif depth == 8:
        values = rows
    else:
        bits = np.unpackbits(rows, axis=1).reshape(rows.shape[0], -1, depth)
        weights = 1 << np.arange(depth - 1, -1, -1)
        values = (bits * weights).sum(axis=2)
    return values[:, :width * channels].reshape(rows.shape[0], width, channels)


def decode_rgba(png, keep_alpha):
    """The picture as (height, width, 4) uint8 red, green, blue, alpha."""
    offset = 8
    palette = transparency = None
    idat = b""
    while offset < len(png):
        length, kind = struct.unpack(">I4s", png[offset:offset + 8])
        body = png[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3)
        elif kind == b"tRNS":
            transparency = body
        elif kind == b"IDAT":
            idat += body
        offset += 12 + length
    data = zlib.decompress(idat)
    channels = SAMPLES[colour_type]
    bits_per_pixel = depth * channels
    pixel_bytes = max(1, bits_per_pixel // 8)
    samples = np.zeros((height, width, channels), dtype=np.uint16)
    offset = 0
    for x0, y0, dx, dy in ADAM7 if interlace else [(0, 0, 1, 1)]:
        columns = (width - x0 + dx - 1) // dx
        rows = (height - y0 + dy - 1) // dy
        if columns == 0 or rows == 0:
            continue
        unfiltered, offset = unfilter(data, offset, rows, (columns * bits_per_pixel + 7) // 8, pixel_bytes)
        samples[y0::dy, x0::dx] = samples_of(unfiltered, columns, depth, channels)

    rgba = np.full((height, width, 4), 255, dtype=np.uint8)
    if colour_type == 3:
        indices = samples[..., 0]
        rgba[..., :3] = palette[indices]
        if transparency is not None:
            alpha = np.full(256, 255, dtype=np.uint8)
            alpha[:len(transparency)] = np.frombuffer(transparency, dtype=np.uint8)
            rgba[..., 3] = alpha[indices]
        return rgba if keep_alpha else with_opaque(rgba)
    # 16 bits by the high byte, fewer than 8 scaled up as libpng scales them.
    scaled = samples >> 8 if depth == 16 else samples * (255 // ((1 << depth) - 1))
    colour = scaled[..., :3] if colour_type in (2, 6) else scaled[..., :1]
    rgba[..., :3] = colour.astype(np.uint8)
    if colour_type in (4, 6):
        rgba[..., 3] = scaled[..., -1].astype(np.uint8)
    elif transparency is not None:
        key = np.array(struct.unpack(">" + "H" * (len(transparency) // 2), transparency))
        keyed = (samples[..., :len(key)] == key).all(axis=2)
        rgba[keyed, 3] = 0
    return rgba if keep_alpha else with_opaque(rgba)


def with_opaque(rgba):
    rgba[..., 3] = 255
    return rgba


def distinct_pixels(rgba):
    """Distinct pixels, every one of alpha 0 counting as one."""
    flat = rgba.reshape(-1, 4).copy()
    flat[flat[:, 3] == 0] = 0
    return len(np.unique(flat, axis=0))


def psnr(a, b):
    """Over the four samples; a pixel of alpha 0 in both is equal whatever it hides."""
    difference = a.astype(np.float64) - b.astype(np.float64)
    difference[(a[..., 3] == 0) & (b[..., 3] == 0)] = 0
    mean = (difference ** 2).mean()
    return math.inf if mean == 0 else 10 * math.log10(255 ** 2 / mean)


def suite_files():
    return sorted(p.name for p in SUITE.glob("*.png") if not p.name.startswith("x")) if SUITE.is_dir() else []


def test_the_suite_is_there():
    assert len(suite_files()) >= 150, f"conformance suite missing from {SUITE}"


@pytest.mark.parametrize("keep_alpha", [False, True], ids=["alpha-dropped", "alpha-kept"])
@pytest.mark.parametrize("name", suite_files())
def test_converts_to_its_own_pixels_or_close_to_them(name, keep_alpha, tmp_path):
    png = (SUITE / name).read_bytes()
    source = decode_rgba(png, keep_alpha)
    distinct = distinct_pixels(source)
    colors = min(distinct, 256)

    result = colornet.convert_bytes(png, colors, keep_alpha=keep_alpha)
    colornet.convert(SUITE / name, tmp_path / "out.png", colors, keep_alpha=keep_alpha)
    assert (tmp_path / "out.png").read_bytes() == result
    assert result[25] == 3, "not a paletted PNG"
    # At effort 1, the default, in the fewest bits a pixel that hold the palette.
    entries = len(png_palette(result))
    assert result[24] == next(bits for bits in (1, 2, 4, 8) if entries <= 1 << bits), f"{entries} entries"

    # Decoded with its tRNS: with alpha dropped there must be none.
    converted = decode_rgba(result, True)
    closeness = psnr(source, converted)
    if distinct <= 256:
        assert closeness == math.inf, f"{distinct} distinct pixels, {closeness:.2f} dB"
    else:
        assert closeness >= MIN_PSNR, f"{distinct} distinct pixels"
