"""The package's face: the version agrees with the project's, the type stub
agrees with the functions, and help() shows each function's signature and
documentation."""

import ast
import importlib.metadata
import inspect
import pydoc
import re

import pytest

import colornet
from conftest import ROOT

PUBLIC_FUNCTIONS = ["quantize", "quantize_image", "convert", "convert_bytes"]
STUB = ast.parse((ROOT / "python" / "colornet" / "__init__.pyi").read_text())


def test_version_is_the_projects():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert colornet.__version__ == re.search(r"project\(colornet VERSION ([0-9.]+)", cmake).group(1)
    try:
        installed = importlib.metadata.version("colornet")
    except importlib.metadata.PackageNotFoundError:   # run from the build tree: no metadata
        return
    assert installed == colornet.__version__


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_stub_matches_the_function(name):
    stub = next(node for node in STUB.body if isinstance(node, ast.FunctionDef) and node.name == name)
    stub_arguments = stub.args
    positional = [a.arg for a in stub_arguments.args]
    keyword_only = [a.arg for a in stub_arguments.kwonlyargs]
    stub_defaults = [ast.literal_eval(d) for d in stub_arguments.defaults]
    stub_defaults += [ast.literal_eval(d) for d in stub_arguments.kw_defaults if d is not None]

    parameters = inspect.signature(getattr(colornet, name)).parameters.values()
    assert [p.name for p in parameters if p.kind == p.POSITIONAL_OR_KEYWORD] == positional
    assert [p.name for p in parameters if p.kind == p.KEYWORD_ONLY] == keyword_only
    assert [p.default for p in parameters if p.default is not p.empty] == stub_defaults


def test_stub_declares_every_public_name():
    declared = set()
    for node in STUB.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert set(colornet.__all__) <= declared
    assert all(hasattr(colornet, name) for name in colornet.__all__)


@pytest.mark.parametrize("name", PUBLIC_FUNCTIONS)
def test_help_shows_signature_and_documentation(name):
    function = getattr(colornet, name)
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"\n{name}{inspect.signature(function)}\n" in text
    assert function.__doc__.strip().splitlines()[0] in text
