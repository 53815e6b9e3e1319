"""Tests of the type stubs made at build time: they lie beside the module under test as the package
_veltrix-stubs, mypy finds them there on its own, the array properties carry their dtypes, the io
functions name their classes, and the README's examples type-check against them."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import _veltrix

pytest.importorskip("mypy", reason="mypy is not installed: `pip install mypy`")

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
STUBS = pathlib.Path(_veltrix.__file__).resolve().parent / "_veltrix-stubs"

# Each expression with the type its stub must give, exactly (typing.assert_type).
TYPED = {
    "scan.data": "npt.NDArray[np.int8]",
    "scan.labels": "npt.NDArray[np.int8]",
    "scan.samlabels.labels": "npt.NDArray[np.int8]",
    "scan.starts": "npt.NDArray[np.int32] | None",
    "scan[0]": "npt.NDArray[np.int8]",
    "scan[1:3]": "npt.NDArray[np.int8]",
    "scan[0, 1]": "npt.NDArray[np.int8]",
    "scan.scan(2)": "npt.NDArray[np.int8]",
    "scan.scan(0, 1)": "npt.NDArray[np.int8]",
    "dataset.X": "npt.NDArray[np.float32]",
    "dataset.Z": "npt.NDArray[np.float32] | None",
    "dataset.V": "npt.NDArray[np.float32] | None",
    "dataset.train_indices": "npt.NDArray[np.int64]",
    "dataset.test_indices": "npt.NDArray[np.int64]",
    "vx.io.read_h5sam('a.h5sam')[1]": "vx.SAMHeader",
    "vx.io.read_h5sam('a.h5sam')[2]": "vx.SAMLabels",
    "vx.io.read_h5samd('a.h5samd')": "vx.SAMDataset",
    "vx.preprocessing.envelope(dataset.X)": "npt.NDArray[np.float32]",
}


def mypy(tmp_path, source):
    """mypy's report on one source file, run with this interpreter, its environment and a cache of
    its own (tests run side by side)."""
    path = tmp_path / "checked.py"
    path.write_text(source)
    config = tmp_path / "mypy.ini"
    # PyTorch is optional in the README (its block runs without it) and ships no stubs of its own here.
    config.write_text("[mypy]\nwarn_unused_ignores = True\n\n[mypy-torch.*]\nignore_missing_imports = True\n")
    # mypy only reads files: it runs without the sanitizer runtime that the tests may preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--cache-dir",
                          str(tmp_path / "cache"), "--no-error-summary", str(path)],
                         env=env, capture_output=True, text=True, timeout=600)
    return run.returncode, run.stdout + run.stderr


def test_stubs_lie_beside_the_module():
    assert sorted(p.name for p in STUBS.glob("*.pyi")) == ["__init__.pyi", "io.pyi", "preprocessing.pyi",
                                                            "utils.pyi"]


def test_stubs_type_the_arrays_and_classes(tmp_path):
    checks = "\n".join(f"assert_type({expr}, {typed})" for expr, typed in TYPED.items())
    source = textwrap.dedent("""
        from typing import assert_type
        import numpy as np
        import numpy.typing as npt
        import _veltrix as vx

        def check(scan: vx.SAMScan, dataset: vx.SAMDataset) -> None:
        """) + textwrap.indent(checks, "    ") + "\n"
    code, report = mypy(tmp_path, source)
    assert code == 0, report
    # assert_type is exact: one wrong dtype fails, so the pass above says what the stubs hold.
    wrong = source.replace("npt.NDArray[np.float32]", "npt.NDArray[np.float64]", 1)
    code, report = mypy(tmp_path, wrong)
    assert code == 1 and report.count("error: ") == report.count("[assert-type]") == 1, report


def test_readme_examples_type_check(tmp_path):
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.M | re.S)
    assert blocks, "the README holds no Python examples"
    code, report = mypy(tmp_path, "\n".join(blocks))
    assert code == 0, report
