"""Bad input gives a Python exception that names the problem, never a crash,
and a file call that fails leaves no output behind."""

import io
import os
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import colornet
from conftest import PHOTOS

PIXELS = np.zeros((4, 5, 3), np.uint8)


def quantize(pixels=PIXELS, **arguments):
    return lambda folder: colornet.quantize(pixels, **arguments)


ARRAY_CASES = [
    # id, call, exception, words of the message
    ("float32", quantize(PIXELS.astype(np.float32)), TypeError, "uint8"),
    ("uint16", quantize(PIXELS.astype(np.uint16)), TypeError, "uint8"),
    ("int8", quantize(PIXELS.astype(np.int8)), TypeError, "uint8"),
    ("bool", quantize(PIXELS.astype(bool)), TypeError, "uint8"),
    ("a list", quantize([[[0, 0, 0]]]), TypeError, "list"),
    ("None", quantize(None), TypeError, "NoneType"),
    ("2 dimensions", quantize(np.zeros((4, 5), np.uint8)), colornet.InvalidArgumentError, "(4, 5)"),
    ("4 dimensions", quantize(np.zeros((1, 4, 5, 3), np.uint8)), colornet.InvalidArgumentError, "(1, 4, 5, 3)"),
    ("2 channels", quantize(np.zeros((4, 5, 2), np.uint8)), colornet.InvalidArgumentError, "(4, 5, 2)"),
    ("5 channels", quantize(np.zeros((4, 5, 5), np.uint8)), colornet.InvalidArgumentError, "(4, 5, 5)"),
    ("1-D bytes", quantize(b"\0" * 12), colornet.InvalidArgumentError, "(12,)"),
    ("no rows", quantize(np.zeros((0, 5, 3), np.uint8)), colornet.InvalidArgumentError, "no pixel"),
    ("no columns", quantize(np.zeros((4, 0, 4), np.uint8)), colornet.InvalidArgumentError, "no pixel"),
    ("colors 0", quantize(colors=0), colornet.InvalidArgumentError, "colo"),
    ("colors 257", quantize(colors=257), colornet.InvalidArgumentError, "colo"),
    ("colors -1", quantize(colors=-1), colornet.InvalidArgumentError, "colo"),
    ("colors 2**40", quantize(colors=2 ** 40), colornet.InvalidArgumentError, "colors 1099511627776"),
    ("colors 1.5", quantize(colors=1.5), TypeError, "float"),
    ("colors '64'", quantize(colors="64"), TypeError, "str"),
    ("threads -1", quantize(threads=-1), colornet.InvalidArgumentError, "thread"),
    ("image not an image", lambda folder: colornet.quantize_image(PIXELS), TypeError, "PIL.Image.Image"),
    ("PNG data as str", lambda folder: colornet.convert_bytes("\x89PNG"), TypeError, "bytes-like"),
    ("path None", lambda folder: colornet.convert(None, folder / "out.png"), TypeError, "NoneType"),
]
ARRAY_CASES += [
    (f"image mode {mode}", lambda folder, mode=mode: colornet.quantize_image(Image.new(mode, (4, 3))),
     colornet.InvalidArgumentError, f"'{mode}'")
    for mode in ("L", "LA", "P", "I;16", "CMYK", "1", "RGBX")
]


@pytest.mark.parametrize("call, exception, words", [case[1:] for case in ARRAY_CASES],
                         ids=[case[0] for case in ARRAY_CASES])
def test_bad_arrays_and_arguments(call, exception, words, tmp_path):
    with pytest.raises(exception) as raised:
        call(tmp_path)
    assert words in str(raised.value)
    if isinstance(raised.value, colornet.Error):
        assert isinstance(raised.value, ValueError)
        assert raised.value.status == colornet.Status.INVALID_ARGUMENT
        assert raised.value.detail


def write_text(path):
    path.write_text("not a picture\n")


def write_truncated_png(path):
    data = (PHOTOS / "chelsea.png").read_bytes()
    path.write_bytes(data[:len(data) // 2])


def write_empty(path):
    path.write_bytes(b"")


def write_signature_start(path):
    path.write_bytes(b"\x89PNG")


# id, how the input is made (None: it does not exist), exception, status, words
FILE_CASES = [
    ("missing input", None, colornet.MissingFileError, colornet.Status.IO_ERROR, "in.png"),
    ("text file", write_text, colornet.PngError, colornet.Status.PNG_ERROR,
     "not a PNG: the first 8 bytes are not the PNG signature"),
    ("empty file", write_empty, colornet.PngError, colornet.Status.PNG_ERROR, "empty input"),
    ("shorter than the signature", write_signature_start, colornet.PngError, colornet.Status.PNG_ERROR,
     "not a PNG: only 4 bytes"),
    ("truncated PNG", write_truncated_png, colornet.PngError, colornet.Status.PNG_ERROR, "bytes, inside IDAT"),
]


@pytest.mark.parametrize("make_input, exception, status, words", [case[1:] for case in FILE_CASES],
                         ids=[case[0] for case in FILE_CASES])
def test_bad_files(make_input, exception, status, words, tmp_path):
    source = tmp_path / "in.png"
    if make_input is not None:
        make_input(source)
    output = tmp_path / "out.png"

    with pytest.raises(exception) as raised:
        colornet.convert(source, output)
    assert raised.value.status == status
    assert raised.value.detail and words in raised.value.detail
    assert raised.value.detail in str(raised.value)
    assert not output.exists(), "a failed conversion left its output"
    assert sorted(p.name for p in tmp_path.iterdir()) == ([] if make_input is None else ["in.png"])

    if make_input is not None:   # the same data from memory fails the same way
        with pytest.raises(exception) as from_memory:
            colornet.convert_bytes(source.read_bytes())
        assert from_memory.value.status == status
        assert from_memory.value.detail == raised.value.detail


def refused_folder(tmp_path):
    """A name whose creation the system refuses to this process: in a folder
    without write permission, or, for root, whom no mode stops, in /sys."""
    if os.geteuid() != 0:
        folder = tmp_path / "read-only"
        folder.mkdir()
        folder.chmod(0o555)
        return folder / "out.png"
    return Path("/sys/colornet-out.png")


# id, (source, output) from the test's folder, what Python's own open does with the name that fails
FILE_FAILURES = [
    ("missing input", lambda tmp: (tmp / "missing.png", tmp / "out.png"), lambda src, dst: open(src, "rb")),
    ("output folder missing", lambda tmp: (PHOTOS / "chelsea.png", tmp / "no" / "out.png"),
     lambda src, dst: open(dst, "xb")),
    ("output folder refused", lambda tmp: (PHOTOS / "chelsea.png", refused_folder(tmp)),
     lambda src, dst: open(dst, "xb")),
]


@pytest.mark.parametrize("names, own_open", [case[1:] for case in FILE_FAILURES],
                         ids=[case[0] for case in FILE_FAILURES])
def test_file_failures_are_the_builtin_os_errors(names, own_open, tmp_path):
    """A file failure is the built-in OSError subclass Python's own open()
    raises for the same name, with its errno and file name, and still the
    package's FileError: `except PermissionError` catches both."""
    source, output = names(tmp_path)
    with pytest.raises(OSError) as own:
        own_open(source, output).close()
    expected = type(own.value)
    if expected not in (FileNotFoundError, PermissionError):
        pytest.skip(f"the system answers {expected.__name__} here, not the case this test is about")

    with pytest.raises(expected) as raised:
        colornet.convert(source, output)
    error = raised.value
    assert isinstance(error, colornet.FileError) and isinstance(error, colornet.Error)
    assert error.status == colornet.Status.IO_ERROR
    assert error.errno == own.value.errno
    assert error.filename == own.value.filename
    assert error.detail and error.detail in str(error)
    assert not os.path.lexists(output)


def test_existing_output_is_refused_and_untouched(tmp_path):
    output = tmp_path / "out.png"
    output.write_bytes(b"keep me")
    link = tmp_path / "dangling.png"
    link.symlink_to(tmp_path / "nowhere.png")

    for target in (output, str(link)):
        with pytest.raises(FileExistsError) as raised:
            colornet.convert(PHOTOS / "chelsea.png", target)
        assert isinstance(raised.value, colornet.OutputExistsError)
        assert raised.value.status == colornet.Status.OUTPUT_EXISTS
        assert raised.value.filename == os.fspath(target)
    assert output.read_bytes() == b"keep me"
    assert link.is_symlink() and not (tmp_path / "nowhere.png").exists()


@pytest.mark.parametrize("source, output, exception", [
    ("chelsea", "no/such/folder/out.png", colornet.FileError),
    ("chelsea", "", colornet.FileError),
    ("chelsea", "out\0.png", colornet.InvalidArgumentError),
    ("in\0.png", "out.png", colornet.InvalidArgumentError),
], ids=["output folder missing", "empty output name", "NUL in output", "NUL in input"])
def test_bad_names(source, output, exception, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if source == "chelsea":
        source = PHOTOS / "chelsea.png"
    with pytest.raises(exception):
        colornet.convert(source, output)
    assert list(tmp_path.iterdir()) == []


def test_path_types(tmp_path):
    """str, bytes and os.PathLike names all work and write the same file."""
    source = PHOTOS / "chelsea.png"
    for kind, letter in ((str, "a"), (os.fsencode, "b"), (lambda path: path, "c")):
        colornet.convert(kind(source), kind(tmp_path / f"{letter}.png"), 16, 30)
    data = [(tmp_path / f"{letter}.png").read_bytes() for letter in "abc"]
    assert data[0] == data[1] == data[2]
    assert Image.open(io.BytesIO(data[0])).mode == "P"


def test_libpng_warnings_arrive_as_png_warnings(tmp_path):
    """The command prints libpng's warning lines; the package warns with them.
    An error line is the exception's detail and no warning besides."""
    with pytest.warns(colornet.PngWarning, match="^libpng warning: iCCP: known incorrect sRGB profile$"):
        colornet.convert(PHOTOS / "chelsea.png", tmp_path / "out.png")

    write_text(tmp_path / "text.png")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(colornet.PngError):
            colornet.convert(tmp_path / "text.png", tmp_path / "out2.png")
    assert [w for w in caught if issubclass(w.category, colornet.PngWarning)] == []
