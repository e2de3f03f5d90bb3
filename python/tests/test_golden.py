"""quantize() on every shared photo against the reference results: the
palette, entry for entry, and the SHA-256 of the index plane."""

import hashlib

import pytest

import colornet
from conftest import GOLDEN, golden_cases, photo_names, photo_pixels


@pytest.mark.parametrize("case", golden_cases(), ids=lambda case: case.name)
def test_matches_reference(case):
    pixels = photo_pixels(case.photo)
    assert pixels.shape[:2] == (case.height, case.width)

    palette, indices = colornet.quantize(pixels, case.colors, case.factor, fast=True)

    expected = (GOLDEN / f"{case.name}.palette").read_text().split()
    assert palette.dtype == "uint8" and palette.shape == (len(expected), 3)
    assert [f"{r:02x}{g:02x}{b:02x}" for r, g, b in palette.tolist()] == expected
    assert indices.dtype == "uint8" and indices.shape == (case.height, case.width)
    assert hashlib.sha256(indices.tobytes()).hexdigest() == case.index_sha256


def test_reference_table_covers_every_photo():
    """A misread table would leave the cases above empty and skipped, not failed."""
    assert photo_names(), "no shared photos: set COLORNET_SHARED_DIR"
    assert {case.photo for case in golden_cases()} == set(photo_names())
