"""Reads whose pread of a chunk fails partway through: every reader refuses the file, naming the chunk, the
dataset and the cause, and returns nothing."""

import os
import subprocess

import h5py
import numpy as np
import pytest

import _veltrix as vx
from reading_child import READERS, job, read_and_check

ROWS, COLS = 20_000, 300  # 6 MB of samples in the writer's chunks of 3,495 whole rows
SHIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_pread.c")


@pytest.fixture(scope="module")
def failing_pread(tmp_path_factory):
    """The shim, built for this machine: a pread reaching FAILING_PREAD_OFFSET fails with EIO."""
    library = str(tmp_path_factory.mktemp("shim") / "failing_pread.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", library, SHIM, "-ldl"],
                   check=True, capture_output=True, text=True)
    return library


def test_a_failed_chunk_read_is_refused(tmp_path, failing_pread, monkeypatch):
    path = str(tmp_path / "scan.h5sam")
    values = np.random.default_rng(5).integers(-128, 128, (ROWS, COLS), dtype=np.int8)
    vx.SAMScan.from_data(values, vx.SAMHeader(ROWS, 1, COLS, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "r") as f:
        ds = f["data"]
        assert ds.id.get_num_chunks() >= 5 and f.userblock_size == 0
        failing = ds.id.get_chunk_info(3)  # the module reads the chunks before it with no fault
        assert ds.id.get_chunk_info(2).byte_offset < failing.byte_offset
    # The byte in the middle of the chunk: the one pread that fails is that of the chunk's stored bytes.
    monkeypatch.setenv("FAILING_PREAD_OFFSET", str(failing.byte_offset + failing.size // 2))
    monkeypatch.setenv("LD_PRELOAD", " ".join(filter(None, [os.environ.get("LD_PRELOAD"), failing_pread])))
    refusal = f"cannot read the chunk at row {failing.chunk_offset[0]} of /data: Input/output error"
    expect = {r: ("error", refusal, values) for r in READERS["data"]}
    expect["lazy open"] = ("opens",)  # the samples stay on disk until they are read
    read_and_check([job(path, "data", "a chunk whose pread fails", expect)])
