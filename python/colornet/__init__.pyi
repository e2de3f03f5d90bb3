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
BEST_SAMPLE_FACTOR: int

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
class PngWarning(UserWarning): ...

def quantize(
    pixels: PixelBuffer, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
    refine: Optional[int] = None, dither: int = 0, best: bool = False, keep_alpha: bool = False,
    fast: bool = False
) -> Tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8]]: ...
def quantize_image(
    image: Image.Image, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
    refine: Optional[int] = None, dither: int = 0, best: bool = False, keep_alpha: bool = False,
    fast: bool = False
) -> Image.Image: ...
def convert(src: StrPath, dst: StrPath, colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
            refine: Optional[int] = None, dither: int = 0, best: bool = False, keep_alpha: bool = False,
            fast: bool = False) -> None: ...
def convert_bytes(png: Union[bytes, bytearray, memoryview], colors: int = 256, sample_factor: Optional[int] = None, *, threads: int = 0,
                  refine: Optional[int] = None, dither: int = 0, best: bool = False, keep_alpha: bool = False,
                  fast: bool = False) -> bytes: ...
