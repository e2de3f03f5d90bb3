"""examples/dask_folder.py on a local cluster of worker processes over TCP:
every shared photo converted to the command's bytes, a broken file reported
and left without output, an existing output skipped and untouched, and no
temporary file left behind."""

import subprocess
import sys

import pytest

from conftest import PHOTOS, ROOT, child_environment, photo_names

distributed = pytest.importorskip("distributed")

SCRIPT = ROOT / "examples" / "dask_folder.py"


@pytest.fixture
def cluster(monkeypatch):
    # Worker processes import colornet from where this process does.
    for name, value in child_environment().items():
        monkeypatch.setenv(name, value)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, protocol="tcp",
                                  host="127.0.0.1", dashboard_address=None) as local:
        yield local


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_folder_on_worker_processes(cluster, tool_output, tmp_path):
    inputs = tmp_path / "in"
    outputs = tmp_path / "out"
    inputs.mkdir()
    outputs.mkdir()
    for name in photo_names():
        (inputs / name).symlink_to(PHOTOS / name)
    (inputs / "broken.png").write_text("not a picture\n")
    (outputs / "coffee-256c.png").write_bytes(b"keep me")
    assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")

    done = subprocess.run([sys.executable, str(SCRIPT), str(inputs), str(outputs),
                           "--scheduler", cluster.scheduler_address],
                          env=child_environment(), capture_output=True, text=True, timeout=600)

    assert done.returncode == 1, done.stdout + done.stderr
    converted = [name for name in photo_names() if name != "coffee.png"]
    assert done.stdout.strip() == f"{len(converted)} converted, 1 skipped, 1 failed of {len(converted) + 2}"
    assert "broken-256c.png: failed: PNG error" in done.stderr
    assert "coffee-256c.png: skipped" in done.stderr
    assert (outputs / "coffee-256c.png").read_bytes() == b"keep me"
    expected_names = {f"{name[:-4]}-256c.png" for name in photo_names()}
    assert {p.name for p in outputs.iterdir()} == expected_names, "a stray or temporary file is left"
    for name in converted:
        assert (outputs / f"{name[:-4]}-256c.png").read_bytes() == tool_output(name, 256, 15), name
