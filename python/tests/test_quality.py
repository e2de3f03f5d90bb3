"""The refine, dither and best keywords on every call: off they leave the
bytes alone, on they reach the library (the same result through every
call, lower error, best standing for the preset), and bad values raise."""

import io

import numpy as np
import pytest
from PIL import Image

import colornet
from conftest import PHOTOS, photo_pixels

PHOTO = "chelsea.png"


def squared_error(pixels: np.ndarray, palette: np.ndarray, indices: np.ndarray) -> int:
    difference = palette[indices].astype(np.int64) - pixels[..., :3].astype(np.int64)
    return int((difference * difference).sum())


def test_zero_keywords_with_fast_keep_the_library_default_result():
    pixels = photo_pixels(PHOTO)
    plain = colornet.quantize(pixels, fast=True)
    zero = colornet.quantize(pixels, refine=0, dither=0, best=False, fast=True)
    assert all(np.array_equal(a, b) for a, b in zip(plain, zero))
    png = (PHOTOS / PHOTO).read_bytes()
    assert colornet.convert_bytes(png, refine=0, dither=0, fast=True) == colornet.convert_bytes(png, fast=True)


def test_the_default_is_the_preset_and_fast_the_library_default():
    """No keyword: the quality preset, dithered, as best=True asks for it by name;
    fast=True: the library's factor 15, no refinement and no dithering; given
    alone, a factor or a refinement keeps the preset's other value."""
    pixels = photo_pixels(PHOTO)
    same = lambda a, b: all(np.array_equal(x, y) for x, y in zip(a, b))
    default = colornet.quantize(pixels)
    assert same(default, colornet.quantize(pixels, best=True))
    assert same(default, colornet.quantize(pixels, 256, colornet.BEST_SAMPLE_FACTOR, refine=colornet.BEST_REFINE,
                                           dither=colornet.PRESET_DITHER))
    assert not same(default, colornet.quantize(pixels, dither=0))
    assert same(colornet.quantize(pixels, fast=True), colornet.quantize(pixels, 256, 15, refine=0, dither=0))
    assert not same(default, colornet.quantize(pixels, fast=True))
    assert same(colornet.quantize(pixels, 256, 4), colornet.quantize(pixels, 256, 4, refine=colornet.BEST_REFINE))
    assert same(colornet.quantize(pixels, refine=2), colornet.quantize(pixels, 256, colornet.BEST_SAMPLE_FACTOR, refine=2))


@pytest.mark.parametrize("keywords", [
    dict(refine=3),
    dict(dither=100),
    dict(best=True, dither=40),
], ids=lambda k: ",".join(f"{name}={value}" for name, value in k.items()))
def test_every_call_passes_the_keywords_on(keywords, tmp_path):
    pixels = photo_pixels(PHOTO)
    palette, indices = colornet.quantize(pixels, **keywords)
    plain_palette, plain_indices = colornet.quantize(pixels, fast=True)
    assert not (np.array_equal(palette, plain_palette) and np.array_equal(indices, plain_indices))

    png = (PHOTOS / PHOTO).read_bytes()
    in_memory = colornet.convert_bytes(png, **keywords)
    colornet.convert(PHOTOS / PHOTO, tmp_path / "out.png", **keywords)
    assert (tmp_path / "out.png").read_bytes() == in_memory
    with Image.open(io.BytesIO(in_memory)) as written:
        assert np.array_equal(np.array(written), indices)

    with Image.open(PHOTOS / PHOTO) as image:
        made = colornet.quantize_image(image.convert("RGB"), **keywords)
    assert np.array_equal(np.array(made), indices)


def test_refinement_lowers_the_error_and_best_is_the_preset():
    pixels = photo_pixels(PHOTO)
    plain = squared_error(pixels, *colornet.quantize(pixels, fast=True))
    refined = squared_error(pixels, *colornet.quantize(pixels, refine=2, fast=True))
    assert refined < plain
    best = colornet.quantize(pixels, best=True)
    preset = colornet.quantize(pixels, 256, colornet.BEST_SAMPLE_FACTOR, refine=colornet.BEST_REFINE)
    assert all(np.array_equal(a, b) for a, b in zip(best, preset))


# id, positional arguments after the pixels, keywords, words of the detail
BAD_VALUES = [
    ("refine -1", (), dict(refine=-1), "refine is -1"),
    ("refine 17", (), dict(refine=17), "refine is 17"),
    ("dither 101", (), dict(dither=101), "dither is 101"),
    ("dither -5", (), dict(dither=-5), "dither is -5"),
    ("refine 2**40", (), dict(refine=2 ** 40), "refine"),
    ("colors 0", (0,), {}, "colors is 0"),
    ("threads -2", (), dict(threads=-2), "threads is -2"),
    # best sets the factor and the passes itself: either one given besides is
    # refused, the defaults' values too, as colornet-batch refuses --best -s 3.
    # The library's words, as colornet-batch reports them.
    ("best and refine 2", (), dict(best=True, refine=2), "best sets the sample factor and the refinement itself"),
    ("best and refine 0", (), dict(best=True, refine=0), "best sets the sample factor and the refinement itself"),
    ("best and sample_factor 3", (), dict(best=True, sample_factor=3), "best sets the sample factor"),
    ("best and a positional factor 15", (256, 15), dict(best=True), "best sets the sample factor"),
    ("best and both", (), dict(best=True, sample_factor=10, refine=6), "best sets the sample factor"),
    ("best and fast", (), dict(best=True, fast=True), "best and fast ask for opposite settings"),
]


@pytest.mark.parametrize("arguments, keywords, words", [case[1:] for case in BAD_VALUES],
                         ids=[case[0] for case in BAD_VALUES])
def test_bad_values_raise_the_same_through_every_call(arguments, keywords, words, tmp_path):
    """One answer per mistake: every call refuses with InvalidArgumentError
    (a ValueError), the library's text for the status, and nothing made."""
    pixels = np.zeros((4, 4, 3), np.uint8)
    png = (PHOTOS / PHOTO).read_bytes()
    calls = {
        "quantize": lambda: colornet.quantize(pixels, *arguments, **keywords),
        "quantize_image": lambda: colornet.quantize_image(Image.fromarray(pixels), *arguments, **keywords),
        "convert_bytes": lambda: colornet.convert_bytes(png, *arguments, **keywords),
        "convert": lambda: colornet.convert(PHOTOS / PHOTO, tmp_path / "out.png", *arguments, **keywords),
    }
    for name, call in calls.items():
        with pytest.raises(colornet.InvalidArgumentError, match=words) as raised:
            call()
        assert isinstance(raised.value, ValueError), name
        assert raised.value.status == colornet.Status.INVALID_ARGUMENT, name
        assert str(raised.value) == f"invalid argument: {raised.value.detail}", name
    assert list(tmp_path.iterdir()) == []


def test_not_given_with_fast_is_the_library_default():
    """sample_factor, refine and dither not given (None) with fast=True are the
    library's factor 15, no refinement and no dithering."""
    pixels = photo_pixels(PHOTO)
    assert all(np.array_equal(a, b) for a, b in zip(
        colornet.quantize(pixels, sample_factor=None, refine=None, dither=None, fast=True),
        colornet.quantize(pixels, 256, 15, refine=0, dither=0)))

