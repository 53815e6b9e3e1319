"""Shared fixtures; also checks that the module under test is the intended build."""

import os
import pathlib

import _veltrix

_expected_dir = os.environ.get("VELTRIX_EXPECT_MODULE_DIR")
if _expected_dir:
    _loaded = pathlib.Path(_veltrix.__file__).resolve().parent
    assert _loaded == pathlib.Path(_expected_dir).resolve(), f"tests would run against {_veltrix.__file__}"
