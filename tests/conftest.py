"""Shared fixtures; also checks that the module under test is the intended build."""

import ctypes
import os
import pathlib
import sys

import pytest

import _veltrix
from helpers import make_scan, save_unsupervised_dataset

_expected_dir = os.environ.get("VELTRIX_EXPECT_MODULE_DIR")
if _expected_dir:
    _loaded = pathlib.Path(_veltrix.__file__).resolve().parent
    assert _loaded == pathlib.Path(_expected_dir).resolve(), f"tests would run against {_veltrix.__file__}"


@pytest.fixture
def stdout(capfd):
    """Reader of what reached the process's standard output (the C library's buffer flushed
    too) since the last read."""
    libc = ctypes.CDLL(None)

    def read():
        libc.fflush(None)
        sys.stdout.flush()
        return capfd.readouterr().out

    read()
    return read


@pytest.fixture
def scans():
    """Two labeled cubes: 2 x 3 positions of 4 samples, and 1 x 2 positions of 6 samples."""
    a = make_scan(2, 3, 4, labels=[0, 1, 2, 1, -1, 0], names=["healthy", "crack", "void"],
                  resolution=50.0, seed=1)
    b = make_scan(1, 2, 6, labels=[1, 0], names=["healthy", "crack"], resolution=12.5, seed=2)
    return a, b


@pytest.fixture
def scan_file(tmp_path, request):
    """A .h5sam file of one line: the rows of the test module's SCAN_VALUES."""
    values = request.module.SCAN_VALUES
    path = str(tmp_path / "s.h5sam")
    make_scan(1, *values.shape, data=values, resolution=1.0).to_h5sam(path)
    return path


@pytest.fixture
def dataset_file(tmp_path, scan_file, request):
    """An unsupervised .h5samd file of scan_file, with the test module's MATRIX_VALUES, where it has them,
    as Z and V."""
    return save_unsupervised_dataset(str(tmp_path / "d.h5samd"), scan_file,
                                     getattr(request.module, "MATRIX_VALUES", None))
