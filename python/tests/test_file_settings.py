"""The library's quality target, never-larger, colour chunk and effort
settings through the package: quality=(minimum, target) on every call with
QualityTooLowError below the minimum and the quality reached on quantize's
result; skip_if_larger=True with NotSmallerError; the input's colour chunks
copied unless strip=True or fast=True; effort=0..3 with the same pixels."""

import io

import numpy as np
import pytest
from PIL import Image

import colornet
from conftest import PHOTOS, SHARED, photo_pixels

PHOTO = "chelsea.png"
SUITE = SHARED / "corpus" / "pngsuite"
COLOUR_CHUNKS = {b"gAMA", b"cHRM", b"sRGB", b"iCCP", b"pHYs"}
# What Pillow reads of those chunks into an image's info.
COLOUR_INFO = ("gamma", "chromaticity", "srgb", "icc_profile", "dpi", "aspect")


def chunk_types(png: bytes) -> list:
    at, types = 8, []
    while at < len(png):
        length = int.from_bytes(png[at:at + 4], "big")
        types.append(png[at + 4:at + 8])
        at += 12 + length
    return types


def colour_info(png: bytes) -> dict:
    with Image.open(io.BytesIO(png)) as image:
        image.load()
        return {key: image.info[key] for key in COLOUR_INFO if key in image.info}


def pixels_of(png: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(png)) as image:
        return np.array(image.convert("RGB"))


def tiny_png() -> bytes:
    """8 x 8 pixels of 64 colours: the palette alone outweighs the RGB file."""
    y, x = np.mgrid[0:8, 0:8]
    pixels = np.stack([x * 32, y * 32, (x ^ y) * 16], axis=-1).astype(np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "PNG")
    return out.getvalue()


def with_srgb(png: bytes) -> bytes:
    """The PNG with an sRGB chunk (perceptual) after IHDR."""
    import zlib
    chunk = b"\x00\x00\x00\x01sRGB\x00" + zlib.crc32(b"sRGB\x00").to_bytes(4, "big")
    return png[:33] + chunk + png[33:]


# --- quality ---------------------------------------------------------------

def test_a_target_takes_the_fewest_colours_that_reach_it(tmp_path):
    pixels = photo_pixels(PHOTO)
    result = colornet.quantize(pixels, quality=(0, 70))
    palette, indices = result          # still the pair it always was
    entries = len(palette)
    assert 2 <= entries < 256
    assert result.quality >= 70 and result.palette is palette and result.indices is indices
    # The same palette and indices as a call with that count, and one entry fewer falls short.
    plain = colornet.quantize(pixels, entries)
    assert np.array_equal(plain.palette, palette) and np.array_equal(plain.indices, indices)
    assert colornet.quantize(pixels, entries - 1).quality < 70
    # A single number is the target with minimum 0.
    assert np.array_equal(colornet.quantize(pixels, quality=70).indices, indices)
    # The files have that palette too.
    png = (PHOTOS / PHOTO).read_bytes()
    written = colornet.convert_bytes(png, quality=(0, 70))
    colornet.convert(PHOTOS / PHOTO, tmp_path / "out.png", quality=(0, 70))
    assert (tmp_path / "out.png").read_bytes() == written
    with Image.open(io.BytesIO(written)) as image:
        assert len(image.getpalette()) // 3 == entries
    made = colornet.quantize_image(Image.fromarray(pixels), quality=(0, 70))
    assert np.array_equal(np.array(made), indices)


def test_every_result_tells_its_quality():
    flat = np.full((6, 5, 3), 77, np.uint8)
    assert colornet.quantize(flat).quality == colornet.QUALITY_MAX == 100
    pixels = photo_pixels(PHOTO)
    qualities = [colornet.quantize(pixels, colors, fast=True).quality for colors in (2, 16, 256)]
    assert 0 <= qualities[0] < qualities[1] < qualities[2] < 100


def test_a_minimum_out_of_reach_raises_and_makes_nothing(tmp_path):
    pixels = photo_pixels(PHOTO)
    reached = colornet.quantize(pixels, 2).quality
    assert reached < 90
    png = (PHOTOS / PHOTO).read_bytes()
    calls = {
        "quantize": lambda: colornet.quantize(pixels, 2, quality=(90, 95)),
        "quantize_image": lambda: colornet.quantize_image(Image.fromarray(pixels), 2, quality=(90, 95)),
        "convert_bytes": lambda: colornet.convert_bytes(png, 2, quality=(90, 95)),
        "convert": lambda: colornet.convert(PHOTOS / PHOTO, tmp_path / "out.png", 2, quality=(90, 95)),
    }
    for name, call in calls.items():
        with pytest.raises(colornet.QualityTooLowError) as raised:
            call()
        error = raised.value
        assert isinstance(error, colornet.Error) and not isinstance(error, ValueError), name
        assert error.status == colornet.Status.QUALITY_TOO_LOW, name
        assert error.quality == reached, name
        assert str(error) == f"quality too low: quality {reached} with 2 colours, below the minimum 90", name
    assert list(tmp_path.iterdir()) == []
    # The minimum met: the full count, written.
    assert len(colornet.quantize(pixels, 2, quality=(reached, 95)).palette) == 2


BAD_QUALITY = [
    ("minimum above target", (90, 80), colornet.InvalidArgumentError, "quality minimum 90 and target 80"),
    ("target above 100", 101, colornet.InvalidArgumentError, "quality minimum 0 and target 101"),
    ("negative minimum", (-1, 50), colornet.InvalidArgumentError, "quality minimum -1 and target 50"),
    ("three numbers", (10, 20, 30), colornet.InvalidArgumentError, "quality must be \\(minimum, target\\)"),
    ("beyond a C int", 2 ** 40, colornet.InvalidArgumentError, "quality .* is out of range"),
    ("text", "80", TypeError, "quality must be None, a whole number or \\(minimum, target\\)"),
]


@pytest.mark.parametrize("quality, kind, words", [case[1:] for case in BAD_QUALITY],
                         ids=[case[0] for case in BAD_QUALITY])
def test_bad_quality_values_raise_through_every_call(quality, kind, words, tmp_path):
    pixels = np.zeros((4, 4, 3), np.uint8)
    png = (PHOTOS / PHOTO).read_bytes()
    for call in (lambda: colornet.quantize(pixels, quality=quality),
                 lambda: colornet.quantize_image(Image.fromarray(pixels), quality=quality),
                 lambda: colornet.convert_bytes(png, quality=quality),
                 lambda: colornet.convert(PHOTOS / PHOTO, tmp_path / "out.png", quality=quality)):
        with pytest.raises(kind, match=words):
            call()
    assert list(tmp_path.iterdir()) == []


# --- never larger ------------------------------------------------------------

def test_skip_if_larger_writes_nothing_that_grows(tmp_path):
    tiny = tiny_png()
    grown = colornet.convert_bytes(tiny)
    assert len(grown) >= len(tiny), "the fixture got smaller"
    (tmp_path / "tiny.png").write_bytes(tiny)
    for call in (lambda: colornet.convert_bytes(tiny, skip_if_larger=True),
                 lambda: colornet.convert(tmp_path / "tiny.png", tmp_path / "out.png", skip_if_larger=True)):
        with pytest.raises(colornet.NotSmallerError) as raised:
            call()
        assert raised.value.status == colornet.Status.NOT_SMALLER
        assert isinstance(raised.value, colornet.Error)
        assert f"the output would be {len(grown)} bytes, the input is {len(tiny)} bytes" in raised.value.detail
    assert sorted(p.name for p in tmp_path.iterdir()) == ["tiny.png"]
    # A photo gets smaller: written as without the setting.
    png = (PHOTOS / PHOTO).read_bytes()
    assert colornet.convert_bytes(png, skip_if_larger=True) == colornet.convert_bytes(png)


# --- colour chunks -------------------------------------------------------------

CHUNK_INPUTS = [
    pytest.param(lambda: (SUITE / "basn2c08.png").read_bytes(), id="gamma"),
    pytest.param(lambda: (SUITE / "ccwn2c08.png").read_bytes(), id="gamma and chromaticities"),
    pytest.param(lambda: (SUITE / "cdun2c08.png").read_bytes(), id="gamma and pixel size"),
    # chelsea's ICC profile is one libpng knows as sRGB's, from which it would
    # derive a gamma and chromaticities of its own.
    pytest.param(lambda: (PHOTOS / PHOTO).read_bytes(), id="profile and pixel size"),
    pytest.param(lambda: with_srgb(tiny_png()), id="srgb"),
]


@pytest.mark.parametrize("make", CHUNK_INPUTS)
def test_colour_chunks_copied_unless_strip_or_fast(make, tmp_path):
    png = make()
    wanted = COLOUR_CHUNKS.intersection(chunk_types(png))
    info = colour_info(png)
    assert wanted and info
    copied = [dict(), dict(effort=3, colors=16), dict(fast=True, strip=False), dict(strip=False)]
    stripped = [dict(strip=True), dict(fast=True), dict(fast=True, effort=2)]
    for keywords in stripped + copied:
        written = colornet.convert_bytes(png, **keywords)
        if keywords in copied:
            assert COLOUR_CHUNKS.intersection(chunk_types(written)) == wanted, keywords
            assert colour_info(written) == info, keywords
        else:
            assert COLOUR_CHUNKS.isdisjoint(chunk_types(written)), keywords
            assert colour_info(written) == {}, keywords
    (tmp_path / "in.png").write_bytes(png)
    colornet.convert(tmp_path / "in.png", tmp_path / "out.png")
    assert (tmp_path / "out.png").read_bytes() == colornet.convert_bytes(png)


# --- effort ------------------------------------------------------------------

@pytest.mark.parametrize("colors", [256, 4, 2])
def test_every_effort_gives_the_same_pixels_no_larger_above_0(colors):
    png = (PHOTOS / PHOTO).read_bytes()
    outputs = [colornet.convert_bytes(png, colors, effort=effort, strip=True) for effort in range(colornet.MAX_EFFORT + 1)]
    first = pixels_of(outputs[0])
    for effort, written in enumerate(outputs):
        assert np.array_equal(pixels_of(written), first), effort
        assert len(written) <= len(outputs[0]), effort
    # The default is effort 1; fast=True is effort 0 with the chunks stripped.
    assert colornet.convert_bytes(png, colors, strip=True) == outputs[1]
    assert colornet.convert_bytes(png, colors, fast=True) == colornet.convert_bytes(
        png, colors, 15, refine=0, dither=0, effort=0, strip=True)
    # The bytes of the files' pixels agree with quantize's result.
    palette, indices = colornet.quantize(photo_pixels(PHOTO), colors)
    assert np.array_equal(first, palette[indices])


@pytest.mark.parametrize("effort", [-1, 4])
def test_an_effort_outside_0_to_3_is_refused(effort):
    with pytest.raises(colornet.InvalidArgumentError, match=f"effort is {effort}, not 0..3"):
        colornet.convert_bytes((PHOTOS / PHOTO).read_bytes(), effort=effort)
