"""The module frame: docstring, attributes in order, submodules, re-import."""

import importlib
import subprocess
import sys

import _veltrix

SUBMODULE_DOCS = {
    "preprocessing": (
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``."
    ),
    "utils": "Utility functions for signal analysis.",
    "io": "Reading and writing .h5sam / .h5samd files.",
}

EXPECTED_ATTRIBUTES = [
    "SAMHeader", "SAMLabels", "merge_labels", "SAMScan", "SAMDataset", "preprocessing", "utils", "io",
]


def test_module_docstring_is_one_line():
    doc = _veltrix.__doc__
    assert doc and "\n" not in doc
    assert "SAM" in doc and "_veltrix" in doc


def test_attributes_in_registration_order():
    own = [k for k in vars(_veltrix) if not (k.startswith("__") and k.endswith("__"))]
    assert own == EXPECTED_ATTRIBUTES


def test_submodules_are_registered_with_their_docstrings():
    for name, doc in SUBMODULE_DOCS.items():
        sub = getattr(_veltrix, name)
        assert sub.__name__ == f"_veltrix.{name}"
        assert sys.modules[f"_veltrix.{name}"] is sub
        assert sub.__doc__ == doc


def test_second_import_returns_the_same_module():
    assert importlib.import_module("_veltrix") is _veltrix
    out = subprocess.run(
        [sys.executable, "-c", "import _veltrix, importlib; print(importlib.import_module('_veltrix') is _veltrix)"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "True"
