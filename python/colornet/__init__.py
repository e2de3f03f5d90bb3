"""Truecolour pictures to palettes of at most 256 colours.

colornet trains a small self-organising colour network on a sample of the
pixels, takes it as the palette (darkest entry first) and maps every pixel to
its closest entry. All of it is integer arithmetic: the same pixels and
arguments give the same palette and indices on every machine, and the file
functions write the same bytes as the ``colornet`` command.

    >>> import numpy as np, colornet
    >>> pixels = np.zeros((2, 3, 3), np.uint8)
    >>> palette, indices = colornet.quantize(pixels, colors=16)
    >>> palette.shape, indices.shape
    ((1, 3), (2, 3))

Alpha: by default every function drops it (RGBA pixels are quantized by
their colour, the palette is opaque). With ``keep_alpha=True`` a picture
with some alpha below 255 is quantized in colour and alpha together: every
fully transparent pixel maps to one entry (0, 0, 0, 0), translucent entries
come first in the palette, and PNGs written carry a tRNS chunk. A fully
opaque picture gives the same result either way.

Files: convert() and convert_bytes() copy the input's colour chunks (gAMA,
cHRM, sRGB, iCCP, pHYs) so the result shows the colours of its input, and
encode at effort 1 (the fewest bits a pixel, chosen row filters,
libdeflate); fast=True writes the colornet command's file instead, without
those chunks at effort 0. strip= and effort= set either.

The library releases the GIL while it works, so threads that quantize
different pictures run on different cores. A Ctrl-C that arrives during a
call is raised as KeyboardInterrupt when the call returns.
"""

from __future__ import annotations

import enum
import errno
import operator
import os
import re
from typing import TYPE_CHECKING, Any, Optional, Tuple, Union

from . import _colornet

if TYPE_CHECKING:   # Pillow is needed only by quantize_image
    import numpy
    from PIL import Image

__all__ = [
    "quantize", "quantize_image", "convert", "convert_bytes",
    "Status", "Error", "InvalidArgumentError", "OutOfMemoryError", "UnsupportedPictureError", "PngError",
    "FileError", "MissingFileError", "FilePermissionError", "OutputExistsError", "AbortedError", "PictureTooLargeError",
    "QualityTooLowError", "NotSmallerError", "PngWarning", "Quantized",
    "OUTPUT_REVISION", "BEST_REFINE", "BEST_SAMPLE_FACTOR", "PRESET_DITHER", "PRESET_EFFORT", "QUALITY_MAX", "MAX_EFFORT", "__version__",
]

__version__: str = _colornet.VERSION
"""The library's version."""

OUTPUT_REVISION: int = _colornet.OUTPUT_REVISION
"""Changes only when some output byte for the same input and arguments would change."""

# The library's defaults, from its header.
_DEFAULT_COLORS: int = _colornet.DEFAULT_COLORS
_DEFAULT_SAMPLE_FACTOR: int = _colornet.DEFAULT_SAMPLE_FACTOR
PRESET_DITHER: int = _colornet.PRESET_DITHER
PRESET_EFFORT: int = _colornet.PRESET_EFFORT
"""The dithering and effort every call asks for unless fast=True or given (COLORNET_PRESET_* in colornet.h)."""

BEST_REFINE: int = _colornet.BEST_REFINE
BEST_SAMPLE_FACTOR: int = _colornet.BEST_SAMPLE_FACTOR
"""The refinement and sample factor best=True stands for (COLORNET_BEST_* in colornet.h)."""

QUALITY_MAX: int = _colornet.QUALITY_MAX
"""The top of the quality scale, 100: no error at all (COLORNET_QUALITY_MAX)."""
MAX_EFFORT: int = _colornet.MAX_EFFORT
"""The highest file size effort, 3 (COLORNET_MAX_EFFORT)."""

_QUALITY_DOC = """
    By default every call asks for the library's quality preset: the
    recommended refinement (BEST_REFINE passes) at sample factor
    BEST_SAMPLE_FACTOR. fast=True asks for the library's own defaults
    instead (no refinement at sample factor 15: quicker, and for a
    truecolour picture the colornet command's bytes).
    refine: refinement passes, 0..16; None (not given) is the preset's, or
        0 with fast=True. More passes move the palette closer to the pixels
        and map each pixel to its closest entry in squared distance. Given
        alone, sample_factor or refine keeps the preset's other value.
    dither: error diffusion strength in percent, 0..100; 0 none; None (not
        given) is 80, or 0 with fast=True. Smooth areas get the whole
        error, texture half, hard edges none. With keep_alpha
        the colour of translucent pictures is diffused, never their alpha.
    best: the preset by name, in place of sample_factor and refine; with
        either of them given as well (any value, the defaults' included) the
        library refuses it with InvalidArgumentError, as colornet-batch
        refuses --best with -s or -r; with fast=True as well it raises
        InvalidArgumentError too. Dithering stays its own switch. Results
        stay the same on every machine and thread count.
    quality: a quality target in place of the colour count, as (minimum,
        target) on the library's scale 0..100 (100: no error; 80 is about
        40 dB PSNR), or a single number, the target with minimum 0; None
        (the default) or (0, 0) has none. The result then has the fewest
        entries, at most `colors`, whose quality reaches the target; when
        even `colors` entries stay below the minimum nothing is returned or
        written and QualityTooLowError is raised, its ``quality`` the
        quality reached. quantize() gives the quality of every result (its
        ``quality``, with or without a target); the convert functions tell it
        only in that error.
"""

_FILE_DOC = """
    skip_if_larger: with True, a PNG that would not be smaller (in bytes)
        than its input is not written (nor returned) and NotSmallerError is
        raised instead.
    strip: True drops the input's colour chunks; None (the default) copies
        gAMA, cHRM, sRGB, iCCP and pHYs, or with fast=True drops them.
    effort: the effort for a small file, 0..3 (MAX_EFFORT); the palette and
        indices never depend on it. 0 is the colornet command's encoding;
        1..3 the fewest bits a pixel, chosen row filters and libdeflate at a
        rising level. None (the default) is 1, or 0 with fast=True.
"""

_C_INT_MIN, _C_INT_MAX = -(2 ** 31), 2 ** 31 - 1

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Status(enum.IntEnum):
    """The library's statuses (colornet_status in colornet.h)."""
    OK = 0
    INVALID_ARGUMENT = 1
    OUT_OF_MEMORY = 2
    UNSUPPORTED_PICTURE = 3
    PNG_ERROR = 4
    IO_ERROR = 5
    OUTPUT_EXISTS = 6
    ABORTED = 7
    PICTURE_TOO_LARGE = 8
    QUALITY_TOO_LOW = 9
    NOT_SMALLER = 10


class Error(Exception):
    """A failure reported by the library.

    ``status`` is the library's Status, ``detail`` its words on what failed
    (libpng's message, the system error with the file name, or which
    argument was wrong). Each status has a subclass, which also derives from
    the matching built-in exception where there is one: bad arguments and
    data are ValueErrors, file failures OSErrors (with ``errno``,
    ``strerror`` and ``filename`` where the system said which), a missing
    file a FileNotFoundError, a refused one a PermissionError and a taken
    output name a FileExistsError, so ``except PermissionError`` catches
    colornet's as it catches open()'s.
    """
    status: Status = Status.OK
    detail: str = ""


class InvalidArgumentError(Error, ValueError):
    """An argument out of range or a combination refused: colors outside 1..256, refine outside
    0..16, dither outside 0..100, best with sample_factor or refine, an array of the wrong shape,
    an empty picture."""
    status = Status.INVALID_ARGUMENT


class OutOfMemoryError(Error, MemoryError):
    """An allocation failed."""
    status = Status.OUT_OF_MEMORY


class UnsupportedPictureError(Error, ValueError):
    """A picture the library cannot quantize; since every PNG is read, no call raises it now."""
    status = Status.UNSUPPORTED_PICTURE


class PngError(Error, ValueError):
    """libpng refused the data: not a PNG, corrupt or truncated."""
    status = Status.PNG_ERROR


class FileError(Error, OSError):
    """A file could not be opened, read or written. ``errno`` is the system's
    error number when the library's detail names it, else None."""
    status = Status.IO_ERROR


class MissingFileError(FileError, FileNotFoundError):
    """A file or folder named is not there (ENOENT): a missing input, or an output in a missing folder."""


class FilePermissionError(FileError, PermissionError):
    """The system refused access to a file or folder (EACCES, EPERM)."""


class OutputExistsError(FileError, FileExistsError):
    """The output name is taken; nothing was written and the file is untouched."""
    status = Status.OUTPUT_EXISTS


class AbortedError(Error):
    """The work was stopped before it finished."""
    status = Status.ABORTED


class PictureTooLargeError(Error, ValueError):
    """width x height x 3 exceeds 2147483647."""
    status = Status.PICTURE_TOO_LARGE


class QualityTooLowError(Error):
    """Even the colour count allowed stays below the quality minimum asked for;
    nothing was returned or written. ``quality`` is the quality it reached
    (None when the library's detail does not say)."""
    status = Status.QUALITY_TOO_LOW
    quality: Optional[int] = None


class NotSmallerError(Error):
    """skip_if_larger=True and the PNG would not be smaller than its input;
    nothing was written or returned. The detail gives both sizes."""
    status = Status.NOT_SMALLER


class PngWarning(UserWarning):
    """A warning line from libpng while a PNG was read or written."""


_ERROR_CLASSES = {cls.status: cls for cls in (
    InvalidArgumentError, OutOfMemoryError, UnsupportedPictureError, PngError, FileError, OutputExistsError,
    AbortedError, PictureTooLargeError, QualityTooLowError, NotSmallerError)}

# The statuses come from the C header; the extension carries its names and
# values, and the two lists must agree.
if {status.name: int(status) for status in Status} != dict(_colornet.STATUS_VALUES):
    raise ImportError("colornet: the package's Status does not match its library's statuses")


# The built-in each system error of a file failure is raised as, besides FileError.
_FILE_ERROR_CLASSES = {errno.ENOENT: MissingFileError, errno.EACCES: FilePermissionError,
                       errno.EPERM: FilePermissionError}


def _system_error(detail: str) -> Optional[Tuple[int, str, Optional[str]]]:
    """(errno, its text, the file name) of a file failure's detail, which the
    library writes as "<name>: <strerror>" or "<strerror>"; None when it
    ends in no system error's text. strerror here and in the library is the
    same C library's, in the same process."""
    for number in sorted(errno.errorcode):
        words = os.strerror(number)
        if detail == words:
            return number, words, None
        if detail.endswith(": " + words):
            return number, words, detail[: -len(words) - 2]
    return None


def _make_error(status: int, text: str, detail: str, filename: Any) -> Error:
    """The exception for a library status; called by the extension."""
    try:
        status = Status(status)
    except ValueError:   # a status newer than this package: still an Error
        pass
    cls = _ERROR_CLASSES.get(status, Error)
    message = f"{text}: {detail}" if detail else text
    system = _system_error(detail) if status == Status.IO_ERROR else None
    if filename is not None and issubclass(cls, FileExistsError):
        error = cls(errno.EEXIST, message, filename)
    elif system is not None:
        number, _, name = system
        cls = _FILE_ERROR_CLASSES.get(number, cls)
        error = cls(number, message) if name is None else cls(number, message, name)
    else:
        error = cls(message)
    error.status = status
    error.detail = detail
    if isinstance(error, QualityTooLowError):
        # The library's detail: "quality Q with N colours, below the minimum M".
        reached = re.match(r"quality (\d+) ", detail)
        error.quality = int(reached.group(1)) if reached else None
    return error


def _refuse(detail: str) -> Error:
    return _make_error(Status.INVALID_ARGUMENT, _colornet.STATUS_TEXTS[Status.INVALID_ARGUMENT], detail, None)


_colornet.setup(_make_error, PngWarning)


def _int_argument(name: str, value: Any, low: int = _C_INT_MIN, high: int = _C_INT_MAX) -> int:
    """value as a C int; beyond that range an InvalidArgumentError (the library judges the rest)."""
    number = operator.index(value)
    if not low <= number <= high:
        raise _refuse(f"{name} {number} is out of range")
    return number


def _options(colors: Any, sample_factor: Any, threads: Any, refine: Any = None, dither: Any = None,
             best: bool = False, fast: bool = False) -> Tuple[int, Optional[int], int, Optional[int], int, bool]:
    """The C arguments: colors, sample factor (None: not set), threads,
    refinement (None: not set), dither (None: the preset's, or 0 with fast)
    and whether to ask for the preset.
    The library judges each value's range and their combinations (and
    clamps the factor to 1..30)."""
    colors = _int_argument("colors", colors)
    if best and fast:
        raise _refuse("best and fast ask for opposite settings: give one of them")
    preset = not fast and sample_factor is None and refine is None
    use_best = bool(best) or preset
    if sample_factor is not None:
        # Only the C int range is ours to keep: the library clamps beyond 1..30.
        factor: Optional[int] = min(max(operator.index(sample_factor), _C_INT_MIN), _C_INT_MAX)
    elif use_best:
        factor = None
    else:
        factor = _DEFAULT_SAMPLE_FACTOR if fast else BEST_SAMPLE_FACTOR
    if refine is not None:
        passes: Optional[int] = _int_argument("refine", refine)
    elif use_best:
        passes = None
    else:
        passes = 0 if fast else BEST_REFINE
    percent = (0 if fast else PRESET_DITHER) if dither is None else _int_argument("dither", dither)
    return colors, factor, _int_argument("threads", threads), passes, percent, use_best


def _quality(quality: Any) -> Tuple[int, int]:
    """(minimum, target) of a quality argument: None, a target, or (minimum, target)."""
    if quality is None:
        return 0, 0
    if isinstance(quality, (tuple, list)):
        if len(quality) != 2:
            raise _refuse(f"quality must be (minimum, target), not {len(quality)} numbers")
        return _int_argument("quality minimum", quality[0]), _int_argument("quality target", quality[1])
    try:
        return 0, _int_argument("quality", quality)
    except TypeError:
        raise TypeError(f"quality must be None, a whole number or (minimum, target), "
                        f"not {type(quality).__name__}") from None


def _file_settings(quality: Any, skip_if_larger: bool, strip: Optional[bool], effort: Optional[int],
                   fast: bool) -> dict:
    """The keywords of the convert calls: with fast=True the colornet
    command's file (no colour chunk, effort 0) unless strip or effort say
    otherwise; without it the colour chunks copied at effort 1."""
    return dict(quality=_quality(quality), skip_if_larger=bool(skip_if_larger),
                strip=bool(fast) if strip is None else bool(strip),
                effort=(0 if fast else PRESET_EFFORT) if effort is None else _int_argument("effort", effort))


class Quantized(Tuple["numpy.ndarray", "numpy.ndarray"]):
    """quantize()'s result: the pair (palette, indices), with the quality
    the palette reaches (0..100, the scale of the quality argument) as
    ``quality``."""
    quality: int

    def __new__(cls, palette: "numpy.ndarray", indices: "numpy.ndarray", quality: int) -> "Quantized":
        made = super().__new__(cls, (palette, indices))
        made.quality = quality
        return made

    @property
    def palette(self) -> "numpy.ndarray":
        return self[0]

    @property
    def indices(self) -> "numpy.ndarray":
        return self[1]

    def __repr__(self) -> str:
        return f"Quantized(palette={self[0]!r}, indices={self[1]!r}, quality={self.quality})"


def quantize(pixels: Any, colors: int = _DEFAULT_COLORS, sample_factor: Optional[int] = None, *, threads: int = 0,
             refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False,
             keep_alpha: bool = False, fast: bool = False, quality: Any = None) -> Quantized:
    """Quantize an RGB or RGBA picture to a palette of at most `colors` entries.

    pixels: a buffer of uint8 shaped (height, width, 3) or (height, width, 4),
        e.g. a numpy array, C-contiguous or strided; alpha is ignored unless
        keep_alpha is true.
    colors: palette entries, 1..256.
    sample_factor: learn from one pixel in `sample_factor`, clamped to 1..30
        (1 is best, 30 fastest), as the colornet command takes it; None
        (not given) is the preset's BEST_SAMPLE_FACTOR, or 15 with
        fast=True.
    threads: threads for mapping the pixels; 0 means every core this process
        may use, 1 starts no thread. The result never depends on it.
    keep_alpha: with True, RGBA pixels with some alpha below 255 are
        quantized in colour and alpha: fully transparent pixels all map to
        one entry (0, 0, 0, 0), translucent entries come first (most
        transparent, then darkest first), then the opaque ones.

    Returns (palette, indices): palette a numpy uint8 array shaped
    (entries, 3), red, green, blue, darkest first, or with keep_alpha
    (entries, 4), red, green, blue, alpha (255 for every entry of an opaque
    picture), with fewer than `colors` entries when the picture has fewer
    distinct colours (all fully transparent pixels counting as one); indices a numpy
    uint8 array shaped (height, width) of palette positions. The pair is a
    Quantized, a tuple that also has ``palette``, ``indices`` and
    ``quality``, the quality the palette reaches. The result is
    exactly the library's; with fast=True the same as the colornet
    command's for a PNG of these pixels.

    Raises TypeError for a non-buffer or a dtype other than uint8,
    InvalidArgumentError (a ValueError) for a wrong shape, an empty picture,
    a value out of range or best with sample_factor or refine, PictureTooLargeError for more than 2147483647
    samples, OutOfMemoryError when memory runs out, QualityTooLowError when
    the quality minimum is out of reach.
    """
    palette, indices, reached = _colornet.quantize(
        pixels, *_options(colors, sample_factor, threads, refine, dither, best, fast), keep_alpha=bool(keep_alpha),
        quality=_quality(quality))
    return Quantized(palette, indices, reached)


def quantize_image(image: "Image.Image", colors: int = _DEFAULT_COLORS, sample_factor: Optional[int] = None, *, threads: int = 0,
                   refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
                   fast: bool = False, quality: Any = None) -> "Image.Image":
    """Quantize a Pillow image of mode "RGB" or "RGBA" to a new image of mode "P".

    The new image has the palette and indices of quantize() on the image's
    pixels. By default alpha is ignored and not kept; saved as PNG it
    decodes to the same palette and pixels as the colornet command's file.
    With keep_alpha=True, info["transparency"] holds the alpha of the
    translucent entries (which come first) as bytes, Pillow's convention,
    so image.save() writes them as tRNS; an opaque result has no
    "transparency" and is the image keep_alpha=False gives. Other modes raise
    InvalidArgumentError (a ValueError): convert them first, e.g.
    image.convert("RGB").
    """
    from PIL import Image

    import numpy

    if not isinstance(image, Image.Image):
        raise TypeError(f"image must be a PIL.Image.Image, not {type(image).__name__}")
    if image.mode not in ("RGB", "RGBA"):
        raise _make_error(Status.INVALID_ARGUMENT, _colornet.STATUS_TEXTS[Status.INVALID_ARGUMENT],
                          f"image mode {image.mode!r} is not supported: only 'RGB' and 'RGBA' "
                          f"(image.convert('RGB') makes one)", None)
    palette, indices = quantize(numpy.asarray(image), colors, sample_factor, threads=threads, refine=refine,
                                dither=dither, best=best, keep_alpha=keep_alpha, fast=fast, quality=quality)
    result = Image.frombytes("P", image.size, indices.tobytes())
    result.putpalette(palette[:, :3].tobytes(), "RGB")
    if keep_alpha:
        translucent = numpy.flatnonzero(palette[:, 3] < 255)
        if translucent.size:
            result.info["transparency"] = palette[: translucent[-1] + 1, 3].tobytes()
    return result


def convert(src: StrPath, dst: StrPath, colors: int = _DEFAULT_COLORS, sample_factor: Optional[int] = None, *, threads: int = 0,
            refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
            fast: bool = False, quality: Any = None, skip_if_larger: bool = False, strip: Optional[bool] = None,
            effort: Optional[int] = None) -> None:
    """Convert the PNG file `src` to the new paletted PNG file `dst`.

    With fast=True (and strip and effort not given), writes exactly the
    bytes the colornet command writes for that input and arguments (with
    the same zlib) for an RGB or RGBA src: alpha is dropped.
    src may be any PNG: RGB, RGBA, paletted (with or without tRNS), grey or
    grey with alpha, 1 to 16 bits, interlaced or not; libpng decodes it to
    RGB or RGBA, and a paletted or grey src of at most `colors` colours
    keeps exactly its colours. With keep_alpha=True an RGBA or grey-with-alpha
    file, or one with a tRNS chunk, that has some alpha below
    255 is quantized in colour and alpha (as quantize() says) and dst gets a
    tRNS chunk; a fully opaque src gives the same bytes as without. dst is created anew: an existing name (a dangling
    link included) raises OutputExistsError (a FileExistsError) and stays
    untouched. When a later step fails, the file this call created is
    removed again, so no half-written output is left.

    Raises FileError (an OSError) when a file cannot be opened, read or
    written: MissingFileError (a FileNotFoundError) for a missing src or
    folder of dst, FilePermissionError (a PermissionError) when access is
    refused; PngError (a ValueError) for data that is not a valid PNG;
    InvalidArgumentError as quantize() says; QualityTooLowError and
    NotSmallerError, with no file written. libpng's
    warnings about the input arrive as PngWarning.
    """
    _colornet.convert_file(os.fsencode(src), os.fsencode(dst),
                           *_options(colors, sample_factor, threads, refine, dither, best, fast), os.fspath(dst),
                           keep_alpha=bool(keep_alpha), **_file_settings(quality, skip_if_larger, strip, effort, fast))


def convert_bytes(png: Any, colors: int = _DEFAULT_COLORS, sample_factor: Optional[int] = None, *, threads: int = 0,
                  refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
                  fast: bool = False, quality: Any = None, skip_if_larger: bool = False, strip: Optional[bool] = None,
                  effort: Optional[int] = None) -> bytes:
    """The paletted PNG, as bytes, of a PNG given as bytes (or any bytes-like object).

    The same bytes convert() writes to a file, alpha dropped or, with
    keep_alpha=True, kept as convert() says, with the same errors apart
    from the file ones.
    """
    return _colornet.convert_memory(png, *_options(colors, sample_factor, threads, refine, dither, best, fast),
                                    keep_alpha=bool(keep_alpha),
                                    **_file_settings(quality, skip_if_larger, strip, effort, fast))


for _function in (quantize, quantize_image, convert, convert_bytes):
    _function.__doc__ = (_function.__doc__ or "") + _QUALITY_DOC
for _function in (convert, convert_bytes):
    _function.__doc__ = (_function.__doc__ or "") + _FILE_DOC
