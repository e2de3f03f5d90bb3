"""Builds the extension colornet._colornet with the project's own CMake build:
the library's sources are compiled into the module, so the library need not
be installed. The package metadata is in pyproject.toml; the version is the
project's, read from CMakeLists.txt."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*colornet\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        sys.exit("setup.py: no project(colornet VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name: str, target: str):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures the project in the build folder with the Python module on,
    builds only the module's target and copies the module where setuptools
    expects it."""

    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCOLORNET_PYTHON=ON",
            "-DCOLORNET_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        try:   # pybind11's CMake files where the Python package is (pip or Debian's python3-pybind11)
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:   # else wherever CMake finds them (Debian's pybind11-dev)
            pass
        configure += os.environ.get("COLORNET_CMAKE_ARGS", "").split()
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(self.parallel or os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", ext.target, "-j", jobs], check=True)

        built = sorted((build / "python" / "colornet").glob("_colornet*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: expected one _colornet module in {build / 'python' / 'colornet'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("colornet._colornet", target="colornet_python")],
    cmdclass={"build_ext": CMakeBuild},
)
