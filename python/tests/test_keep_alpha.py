"""keep_alpha on every function: transparent pixels stay transparent through
one entry, the palette carries alpha, Pillow images and PNG bytes carry it as
tRNS, and an opaque picture gives what it gives without the keyword."""

import io

import numpy as np
import pytest
from PIL import Image

import colornet
from conftest import photo_pixels


def badge(size=64):
    """A soft disc over a shadow; the hidden colours under alpha 0 are noise."""
    y, x = np.mgrid[0:size, 0:size] + 0.5
    r = np.hypot(x - size / 2, y - size / 2) / (size * 0.4)
    shadow = np.hypot(x - size / 2 - size / 16, y - size / 2 - size / 16) / (size * 0.45)
    rng = np.random.default_rng(5)
    pixels = rng.integers(0, 256, (size, size, 4), dtype=np.uint8)
    pixels[..., 3] = 0
    pixels[shadow < 1] = np.stack([np.zeros_like(r), np.zeros_like(r), np.zeros_like(r),
                                   120 * (1 - shadow)], -1)[shadow < 1].astype(np.uint8)
    rim = (r >= 0.9) & (r < 1)
    pixels[rim] = np.stack([np.full_like(r, 255)] * 3 + [255 * (1 - r) * 10], -1)[rim].astype(np.uint8)
    disc = r < 0.9
    pixels[disc] = np.stack([40 + 150 * r, 90 + x % 50, np.full_like(r, 200), np.full_like(r, 255)],
                            -1)[disc].astype(np.uint8)
    return pixels


def png_bytes(pixels):
    out = io.BytesIO()
    Image.fromarray(pixels, "RGBA" if pixels.shape[2] == 4 else "RGB").save(out, "PNG")
    return out.getvalue()


def rgba_of_png(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


def composite_psnr(source, result):
    """PSNR of the picture over black and over white (the mean of the two errors)."""
    def over(pixels, background):
        a = pixels[..., 3:].astype(float) / 255
        return pixels[..., :3] * a + background * (1 - a)
    mse = np.mean([np.mean((over(source, b) - over(result, b)) ** 2) for b in (0.0, 255.0)])
    return 10 * np.log10(255 ** 2 / mse) if mse else 99.0


def test_quantize_gives_an_rgba_palette_and_one_transparent_entry():
    pixels = badge()
    palette, indices = colornet.quantize(pixels, 32, keep_alpha=True)
    assert palette.shape == (32, 4) and indices.shape == pixels.shape[:2]
    result = palette[indices]
    assert (result[pixels[..., 3] == 0] == 0).all()
    assert len(set(indices[pixels[..., 3] == 0].ravel())) == 1
    assert (palette[:, 3] == 0).sum() == 1
    # Translucent entries first, by alpha and then brightness.
    keys = [(int(a), int(r) + int(g) + int(b)) for r, g, b, a in palette]
    assert keys == sorted(keys)
    assert composite_psnr(pixels, result) > 30
    dropped_palette, dropped_indices = colornet.quantize(pixels, 32)
    assert dropped_palette.shape == (32, 3)
    dropped = np.dstack([dropped_palette[dropped_indices], np.full(indices.shape, 255, np.uint8)])
    assert composite_psnr(pixels, dropped) < 20


def test_opaque_pictures_give_the_default_result():
    rgb = photo_pixels("chelsea.png")
    rgba = np.dstack([rgb, np.full(rgb.shape[:2], 255, np.uint8)])
    palette, indices = colornet.quantize(rgba, 64, keep_alpha=True)
    expected_palette, expected_indices = colornet.quantize(rgb, 64)
    np.testing.assert_array_equal(palette[:, :3], expected_palette)
    assert (palette[:, 3] == 255).all()
    np.testing.assert_array_equal(indices, expected_indices)
    assert colornet.convert_bytes(png_bytes(rgba), 64, keep_alpha=True) == colornet.convert_bytes(png_bytes(rgba), 64)
    image = colornet.quantize_image(Image.fromarray(rgba, "RGBA"), 64, keep_alpha=True)
    assert "transparency" not in image.info


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_threads_do_not_change_the_result(threads):
    pixels = np.tile(badge(64), (5, 5, 1))   # 320 x 320: mapped on threads
    reference = colornet.quantize(pixels, 200, threads=1, keep_alpha=True)
    for a, b in zip(colornet.quantize(pixels, 200, threads=threads, keep_alpha=True), reference):
        np.testing.assert_array_equal(a, b)


def test_quantize_image_saves_the_alpha_as_trns(tmp_path):
    pixels = badge()
    image = colornet.quantize_image(Image.fromarray(pixels, "RGBA"), 48, keep_alpha=True)
    palette, indices = colornet.quantize(pixels, 48, keep_alpha=True)
    assert image.mode == "P"
    translucent = int((palette[:, 3] < 255).sum())
    assert image.info["transparency"] == palette[:translucent, 3].tobytes()
    image.save(tmp_path / "out.png")
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "out.png").convert("RGBA")), palette[indices])


def test_convert_and_convert_bytes_write_trns(tmp_path):
    pixels = badge()
    data = png_bytes(pixels)
    (tmp_path / "in.png").write_bytes(data)
    colornet.convert(tmp_path / "in.png", tmp_path / "out.png", 48, keep_alpha=True)
    written = (tmp_path / "out.png").read_bytes()
    assert written == colornet.convert_bytes(data, 48, keep_alpha=True)
    assert b"tRNS" in written and b"tRNS" not in colornet.convert_bytes(data, 48)
    palette, indices = colornet.quantize(pixels, 48, keep_alpha=True)
    np.testing.assert_array_equal(rgba_of_png(written), palette[indices])


def test_few_pixels_are_kept_exactly():
    shown = np.array([[255, 255, 255, 255], [200, 10, 10, 128], [10, 200, 10, 1]], np.uint8)
    pixels = shown[np.arange(60) % 3].reshape(6, 10, 4).copy()
    pixels[::2, ::3] = [7, 8, 9, 0]
    pixels[1::2, ::3] = [70, 80, 90, 0]   # another hidden colour: the same entry
    palette, indices = colornet.quantize(pixels, 4, keep_alpha=True)
    assert len(palette) == 4
    expected = pixels.copy()
    expected[pixels[..., 3] == 0] = 0
    np.testing.assert_array_equal(palette[indices], expected)
