import enum
import os
from typing import Optional, Tuple, Union

import numpy
import numpy.typing
from PIL import Image

StrPath = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# Anything with the buffer protocol holding uint8 shaped (height, width, 3 or 4).
PixelBuffer = Union[numpy.typing.NDArray[numpy.uint8], memoryview]

__version__: str
OUTPUT_REVISION: int
BEST_REFINE: int
PRESET_DITHER: int
PRESET_EFFORT: int
BEST_SAMPLE_FACTOR: int
QUALITY_MAX: int
MAX_EFFORT: int
# None, a target (minimum 0), or (minimum, target), each 0..100.
Quality = Union[None, int, Tuple[int, int]]

class Status(enum.IntEnum):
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
    status: Status
    detail: str

class InvalidArgumentError(Error, ValueError): ...
class OutOfMemoryError(Error, MemoryError): ...
class UnsupportedPictureError(Error, ValueError): ...
class PngError(Error, ValueError): ...
class FileError(Error, OSError): ...
class MissingFileError(FileError, FileNotFoundError): ...
class FilePermissionError(FileError, PermissionError): ...
class OutputExistsError(FileError, FileExistsError): ...
class AbortedError(Error): ...
class PictureTooLargeError(Error, ValueError): ...
class QualityTooLowError(Error):
    quality: Optional[int]
class NotSmallerError(Error): ...
class PngWarning(UserWarning): ...

class Quantized(Tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8]]):
    quality: int
    @property
    def palette(self) -> numpy.typing.NDArray[numpy.uint8]: ...
    @property
    def indices(self) -> numpy.typing.NDArray[numpy.uint8]: ...

def quantize(
    pixels: PixelBuffer, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
    refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
    fast: bool = False, quality: Quality = None
) -> Quantized: ...
def quantize_image(
    image: Image.Image, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
    refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
    fast: bool = False, quality: Quality = None
) -> Image.Image: ...
def convert(src: StrPath, dst: StrPath, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
            refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
            fast: bool = False, quality: Quality = None, skip_if_larger: bool = False,
            strip: Optional[bool] = None, effort: Optional[int] = None) -> None: ...
def convert_bytes(png: Union[bytes, bytearray, memoryview], colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
                  refine: Optional[int] = None, dither: Optional[int] = None, best: bool = False, keep_alpha: bool = False,
                  fast: bool = False, quality: Quality = None, skip_if_larger: bool = False,
                  strip: Optional[bool] = None, effort: Optional[int] = None) -> bytes: ...
