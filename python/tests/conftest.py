"""Shared data and the colornet command for the package's tests.

COLORNET_SHARED_DIR names the shared photos and reference results (default
../shared beside the checkout), COLORNET_TOOL the built colornet command
(default build/release/colornet in the checkout)."""

import functools
import io
import os
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, NamedTuple

import numpy as np
import pytest
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
SHARED = Path(os.environ.get("COLORNET_SHARED_DIR") or ROOT.parent / "shared")
PHOTOS = SHARED / "corpus" / "photos"
GOLDEN = SHARED / "golden"
TOOL = Path(os.environ.get("COLORNET_TOOL") or ROOT / "build" / "release" / "colornet").resolve()

# The argument sets the package is checked at: the defaults and the best, slowest learning.
ARGUMENT_SETS = [(256, 15), (64, 1)]


class GoldenCase(NamedTuple):
    name: str
    photo: str
    colors: int
    factor: int
    width: int
    height: int
    index_sha256: str


def golden_cases() -> List[GoldenCase]:
    """Every reference result at one of ARGUMENT_SETS; [] without the shared data."""
    table = GOLDEN / "index-sha256.txt"
    if not table.exists():
        return []
    cases = []
    for line in table.read_text().splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        name, photo, colors, factor, width, height, digest = line.split()
        case = GoldenCase(name, photo, int(colors), int(factor), int(width), int(height), digest)
        if (case.colors, case.factor) in ARGUMENT_SETS:
            cases.append(case)
    return cases


def photo_names() -> List[str]:
    return sorted(p.name for p in PHOTOS.glob("*.png")) if PHOTOS.is_dir() else []


@functools.lru_cache(maxsize=None)
def photo_pixels(name: str) -> np.ndarray:
    """The photo's pixels as Pillow decodes them, (h, w, 3 or 4) uint8, read-only."""
    with Image.open(PHOTOS / name) as image:
        pixels = np.array(image)
    assert pixels.dtype == np.uint8 and pixels.ndim == 3, f"{name}: {pixels.dtype} {pixels.shape}"
    pixels.setflags(write=False)
    return pixels


def run_tool(source: Path, colors: int, factor: int, folder: Path) -> Path:
    """The colornet command's output for `source`, run as a user runs it: on a
    short copy of the name in `folder`, which becomes pic0.png there."""
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, folder / "pic.png")
    subprocess.run([str(TOOL), "pic.png", str(colors), str(factor)], cwd=folder, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder / "pic0.png"


_tool_outputs: Dict[tuple, bytes] = {}


@pytest.fixture(scope="session")
def tool_output(tmp_path_factory):
    """tool_output(photo name, colors, factor) -> the command's file bytes, made once a session."""
    if not TOOL.exists():
        pytest.skip(f"the colornet command is not built at {TOOL} (set COLORNET_TOOL)")

    def output(photo: str, colors: int, factor: int) -> bytes:
        key = (photo, colors, factor)
        if key not in _tool_outputs:
            folder = tmp_path_factory.mktemp("tool")
            _tool_outputs[key] = run_tool(PHOTOS / photo, colors, factor, folder).read_bytes()
        return _tool_outputs[key]

    return output


def child_environment() -> Dict[str, str]:
    """The environment for a Python child process that must import this colornet,
    whatever its working folder."""
    import colornet

    package_parent = str(Path(colornet.__file__).resolve().parent.parent)
    paths = [package_parent] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in paths)}


def png_palette(png: bytes) -> np.ndarray:
    """The PLTE chunk of a PNG as (entries, 3) uint8, read from the chunks themselves."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at = 8
    while at < len(png):
        length = int.from_bytes(png[at:at + 4], "big")
        kind = png[at + 4:at + 8]
        if kind == b"PLTE":
            return np.frombuffer(png[at + 8:at + 8 + length], np.uint8).reshape(-1, 3)
        at += 12 + length
    raise AssertionError("no PLTE chunk")


def decode_paletted(png: bytes):
    """(palette as (n, 3) uint8, indices as (h, w) uint8) of a paletted PNG."""
    with Image.open(io.BytesIO(png)) as image:
        assert image.mode == "P", image.mode
        indices = np.array(image)
    return png_palette(png), indices


def pytest_configure(config):
    # The photos' colour profiles draw libpng warnings on many calls; one test checks them.
    config.addinivalue_line("filterwarnings", "ignore::colornet.PngWarning")
