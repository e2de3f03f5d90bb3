"""The package against the colornet command on every shared photo: with
fast=True (the library's own defaults) convert() and convert_bytes() write
the command's bytes, quantize_image() and quantize() give the palette and
indices of the command's file."""

import numpy as np
import pytest
from PIL import Image

import colornet
from conftest import ARGUMENT_SETS, PHOTOS, decode_paletted, photo_names, photo_pixels

CASES = [(photo, colors, factor) for photo in photo_names() for colors, factor in ARGUMENT_SETS]
CASE_IDS = [f"{photo[:-4]}-{colors}-{factor}" for photo, colors, factor in CASES]


@pytest.mark.parametrize("photo, colors, factor", CASES, ids=CASE_IDS)
def test_convert_writes_the_commands_bytes(photo, colors, factor, tool_output, tmp_path):
    expected = tool_output(photo, colors, factor)
    output = tmp_path / "out.png"

    colornet.convert(PHOTOS / photo, output, colors, factor, fast=True)

    assert output.read_bytes() == expected
    assert colornet.convert_bytes((PHOTOS / photo).read_bytes(), colors, factor, fast=True) == expected


@pytest.mark.parametrize("photo, colors, factor", CASES, ids=CASE_IDS)
def test_quantize_image_and_quantize_match_the_commands_file(photo, colors, factor, tool_output):
    palette, indices = decode_paletted(tool_output(photo, colors, factor))

    with Image.open(PHOTOS / photo) as image:
        result = colornet.quantize_image(image, colors, factor, fast=True)
    assert result.mode == "P" and result.size == (indices.shape[1], indices.shape[0])
    result_palette = np.frombuffer(bytes(result.getpalette()), np.uint8).reshape(-1, 3)
    np.testing.assert_array_equal(result_palette, palette)
    np.testing.assert_array_equal(np.asarray(result), indices)

    q_palette, q_indices = colornet.quantize(photo_pixels(photo), colors, factor, fast=True)
    np.testing.assert_array_equal(q_palette, palette)
    np.testing.assert_array_equal(q_indices, indices)
