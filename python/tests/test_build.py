"""What the build says when something it needs is missing: a user who
installs with pip sees CMake's output and should learn from it what to
install."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_missing_pybind11_names_the_package_to_install(tmp_path):
    # The build step setup.py runs, with pybind11 unfindable wherever it is installed.
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-DCMAKE_BUILD_TYPE=Release",
         "-DCOLORNET_PYTHON=ON", "-DCOLORNET_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
         "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON"],
        capture_output=True, text=True, check=False)
    assert configure.returncode != 0, configure.stdout
    assert "Found Python3" in configure.stdout, "Python3 itself must be found for this check: " + configure.stderr
    assert "apt-get install pybind11-dev" in configure.stderr, configure.stderr
    assert "pip install pybind11" in configure.stderr, configure.stderr
