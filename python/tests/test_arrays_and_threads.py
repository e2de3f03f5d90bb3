"""Array layouts, alpha, threads and Ctrl-C: every way of handing the same
pixels over gives the same result, and calls from several threads give what
each gives alone."""

import concurrent.futures
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import colornet
from conftest import PHOTOS, child_environment, photo_names, photo_pixels


def rgba_of(pixels):
    alpha = (np.arange(pixels.shape[0] * pixels.shape[1]) * 37 % 256).astype(np.uint8)
    return np.dstack([pixels, alpha.reshape(pixels.shape[:2])])


VIEWS = {
    "every other column": lambda p: p[:, ::2],
    "every other row": lambda p: p[::2],
    "window": lambda p: p[11:-13, 7:-9],
    "rows upside down": lambda p: p[::-1],
    "columns right to left": lambda p: p[:, ::-1],
    "channels reversed": lambda p: p[..., ::-1],
    "transposed": lambda p: p.transpose(1, 0, 2),
    "Fortran order": np.asfortranarray,
    "RGB of an RGBA array": lambda p: rgba_of(p)[..., :3],
    "window of an RGBA array": lambda p: rgba_of(p)[5:-5, 3:-3],
    "memoryview": memoryview,
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
@pytest.mark.parametrize("colors, factor", [(256, 15), (64, 1)])
def test_views_give_the_result_of_a_contiguous_copy(view, colors, factor):
    pixels = view(photo_pixels("chelsea.png"))
    contiguous = np.ascontiguousarray(pixels)
    before = contiguous.copy()

    palette, indices = colornet.quantize(pixels, colors, factor)
    expected_palette, expected_indices = colornet.quantize(contiguous, colors, factor)

    np.testing.assert_array_equal(palette, expected_palette)
    np.testing.assert_array_equal(indices, expected_indices)
    np.testing.assert_array_equal(np.asarray(pixels), before)   # only read


def test_alpha_is_ignored():
    pixels = photo_pixels("coffee.png")
    with_alpha = rgba_of(pixels)
    for a, b in zip(colornet.quantize(with_alpha, 64, 1), colornet.quantize(pixels, 64, 1)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("width, height, colours", [(1, 1, 1), (3, 1, 3), (1, 5, 2), (7, 3, 21)])
def test_pictures_with_few_colours_keep_them(width, height, colours):
    """A picture with no more distinct colours than asked for keeps exactly its own,
    and each pixel points at its own colour."""
    values = np.arange(width * height) % colours
    pixels = np.stack([values * 7 % 256, values * 53 % 256, values * 91 % 256], axis=-1).astype(np.uint8)
    pixels = pixels.reshape(height, width, 3)

    palette, indices = colornet.quantize(pixels, 256, 1)

    assert len(palette) == colours
    assert {tuple(c) for c in palette.tolist()} == {tuple(c) for c in pixels.reshape(-1, 3).tolist()}
    np.testing.assert_array_equal(palette[indices], pixels)


def test_threads_give_the_serial_results():
    photos = [name for name in photo_names() if not name.startswith(("elephants", "mate_warm"))]
    jobs = [(photos[k % len(photos)], colors, factor)
            for k, (colors, factor) in enumerate([(256, 15), (64, 1), (16, 30), (200, 3)] * 3)]

    def run(job):
        name, colors, factor = job
        return colornet.quantize(photo_pixels(name), colors, factor)

    serial = [run(job) for job in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(run, jobs))
    for job, (palette, indices), (expected_palette, expected_indices) in zip(jobs, threaded, serial):
        np.testing.assert_array_equal(palette, expected_palette, err_msg=str(job))
        np.testing.assert_array_equal(indices, expected_indices, err_msg=str(job))


def test_threads_converting_files_write_the_serial_bytes(tmp_path):
    photos = [name for name in photo_names() if not name.startswith(("elephants", "mate_warm"))][:4]
    for name in photos:
        colornet.convert(PHOTOS / name, tmp_path / f"serial-{name}", 64, 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(lambda name: colornet.convert(PHOTOS / name, tmp_path / f"threaded-{name}", 64, 1), photos))
    for name in photos:
        assert (tmp_path / f"threaded-{name}").read_bytes() == (tmp_path / f"serial-{name}").read_bytes(), name


def test_ctrl_c_stops_a_call_and_leaves_no_output(tmp_path):
    """SIGINT arrives while the library works without the GIL: the call stops
    at its next progress step and raises KeyboardInterrupt; an interrupted
    convert() leaves no file, and the process carries on."""
    script = textwrap.dedent(f"""
        import os, signal, threading
        import numpy as np
        import colornet
        from PIL import Image

        # Ctrl-C as an interactive Python takes it: a job started in the
        # background of a shell inherits SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def interrupted(call):
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            try:
                call()
            except KeyboardInterrupt as interrupt:
                frame = interrupt.__traceback__
                while frame.tb_next is not None:
                    frame = frame.tb_next
                return "interrupted in " + frame.tb_frame.f_code.co_name
            return "finished"

        photo = np.array(Image.open({str(PHOTOS / "elephants_3840x2048.png")!r}))
        pixels = np.vstack([photo, photo[::-1]])   # 3840x4096: calls of a few seconds at factor 1
        Image.fromarray(pixels).save("big.png", compress_level=1)
        print(interrupted(lambda: colornet.quantize(pixels, 256, 1, threads=1)))
        print(interrupted(lambda: colornet.convert("big.png", "out.png", 256, 1, threads=1)))
        print(sorted(os.listdir(".")))
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=child_environment(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted in quantize", "interrupted in convert", "['big.png']"], \
        done.stdout + done.stderr
