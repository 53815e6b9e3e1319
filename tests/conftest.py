"""Shared fixtures; also checks that the module under test is the intended build."""

import ctypes
import os
import pathlib
import sys

import pytest

import _veltrix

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
