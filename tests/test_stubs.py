"""Tests of the type stubs made at build time: they lie beside the module under test as the package
_veltrix-stubs, mypy and pyright find them there on their own, the array properties, images and dicts
carry their types, the io functions name their classes, and the README's examples type-check against
them in the strict modes of both checkers."""

import json
import os
import pathlib
import re
import shutil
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
    "scan.image('max')": "npt.NDArray[np.int8]",
    "scan.image('absmax')": "npt.NDArray[np.int8]",
    "scan.image('power')": "npt.NDArray[np.float32]",
    "scan.image(mode)": "npt.NDArray[np.float32] | npt.NDArray[np.int8]",
    "scan.header.extra": "dict[str, int | float | bool | str | list[Any] | dict[str, Any]]",
    "scan.samlabels.class_distribution()": "dict[str, int]",
    "dataset.class_distribution()": "dict[str, int]",
    "dataset.cube_counts": "dict[int, int]",
}


# The type checkers only read files: they run without the sanitizer runtime that the tests may preload.
CHECKER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def readme_code():
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.M | re.S)
    assert blocks, "the README holds no Python examples"
    return "\n".join(blocks)


def mypy(tmp_path, source, *options):
    """mypy's report on one source file, run with this interpreter, its environment and a cache of
    its own (tests run side by side)."""
    path = tmp_path / "checked.py"
    path.write_text(source)
    config = tmp_path / "mypy.ini"
    # PyTorch is optional in the README (its block runs without it) and may be missing here.
    config.write_text("[mypy]\nwarn_unused_ignores = True\n\n[mypy-torch.*]\nignore_missing_imports = True\n")
    run = subprocess.run([sys.executable, "-m", "mypy", *options, "--config-file", str(config), "--cache-dir",
                          str(tmp_path / "cache"), "--no-error-summary", str(path)],
                         env=CHECKER_ENV, capture_output=True, text=True, timeout=600)
    return run.returncode, run.stdout + run.stderr


# What the README uses of PyTorch, for pyright where PyTorch is not installed.
TORCH_STUB = """
class Tensor:
    def __setitem__(self, key: tuple[int, int], value: float) -> None: ...

def asarray(obj: object) -> Tensor: ...
"""


def pyright_strict(tmp_path, source):
    """pyright's errors, in its strict mode, on one source file checked against this interpreter's
    packages."""
    (tmp_path / "checked.py").write_text(source)
    config = {"typeCheckingMode": "strict", "pythonVersion": f"{sys.version_info.major}.{sys.version_info.minor}",
              "include": ["checked.py"]}
    try:
        import torch  # noqa: F401
    except ImportError:
        (tmp_path / "typings" / "torch").mkdir(parents=True, exist_ok=True)
        (tmp_path / "typings" / "torch" / "__init__.pyi").write_text(TORCH_STUB)
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    run = subprocess.run([shutil.which("pyright"), "--outputjson", "--pythonpath", sys.executable],
                         cwd=tmp_path, env=CHECKER_ENV, capture_output=True, text=True, timeout=600)
    report = json.loads(run.stdout)
    return [f"{d['range']['start']['line'] + 1}: {d['message']} ({d.get('rule')})"
            for d in report["generalDiagnostics"] if d["severity"] == "error"]


def test_stubs_lie_beside_the_module():
    assert sorted(p.name for p in STUBS.glob("*.pyi")) == ["__init__.pyi", "io.pyi", "preprocessing.pyi",
                                                            "utils.pyi"]


def test_stubs_type_the_arrays_and_classes(tmp_path):
    checks = "\n".join(f"assert_type({expr}, {typed})" for expr, typed in TYPED.items())
    source = textwrap.dedent("""
        from typing import Any, assert_type
        import numpy as np
        import numpy.typing as npt
        import _veltrix as vx

        def check(scan: vx.SAMScan, dataset: vx.SAMDataset, mode: str) -> None:
        """) + textwrap.indent(checks, "    ") + "\n"
    code, report = mypy(tmp_path, source)
    assert code == 0, report
    # assert_type is exact: one wrong dtype fails, so the pass above says what the stubs hold.
    wrong = source.replace("npt.NDArray[np.float32]", "npt.NDArray[np.float64]", 1)
    code, report = mypy(tmp_path, wrong)
    assert code == 1 and report.count("error: ") == report.count("[assert-type]") == 1, report


def test_readme_examples_type_check(tmp_path):
    code, report = mypy(tmp_path, readme_code(), "--strict")
    assert code == 0, report


@pytest.mark.skipif(shutil.which("pyright") is None, reason="pyright is not installed: `pip install 'pyright[nodejs]'`")
def test_readme_examples_type_check_in_pyright_strict_mode(tmp_path):
    assert pyright_strict(tmp_path, readme_code()) == []
    # A dict of unknown keys and values is an error in strict mode: the pass above says what the stubs hold.
    stubs = tmp_path / "typings" / "_veltrix"
    shutil.copytree(STUBS, stubs)
    init = stubs / "__init__.pyi"
    init.write_text(init.read_text().replace("def class_distribution(self) -> dict[str, int]:",
                                             "def class_distribution(self) -> dict:", 1))
    assert any("class_distribution" in e and "partially unknown" in e
               for e in pyright_strict(tmp_path, readme_code())), "pyright did not read the stubs"
