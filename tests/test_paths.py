"""Paths that the file system would cut short: every function that takes one refuses an embedded NUL."""

import os

import numpy as np
import pytest

import _veltrix as vx
from helpers import exact, make_scan


def counting_scan():
    """A labeled 2 x 3 scan of 4 samples that count from 0 to 23."""
    return make_scan(2, 3, 4, data=np.arange(24, dtype=np.int8).reshape(6, 4), labels=[0, 1, 0, 1, 0, 1],
                     names=["healthy", "crack"], resolution=1.0)


def write_scan(path):
    counting_scan().to_h5sam(str(path))
    return str(path)


def nul_calls(victim, good_scan, good_dataset, after_nul):
    scan_path = victim + "\0" + after_nul[0]
    dataset_path = victim + "\0" + after_nul[1]
    scan = counting_scan()
    return {
        "SAMScan": lambda: vx.SAMScan(scan_path),
        "SAMScan lazy": lambda: vx.SAMScan(scan_path, True),
        "from_file": lambda: vx.SAMScan.from_file(scan_path),
        "_load_file": lambda: scan._load_file(scan_path),
        "to_h5sam": lambda: scan.to_h5sam(scan_path),
        "io.read_h5sam": lambda: vx.io.read_h5sam(scan_path),
        "io.write_h5sam": lambda: vx.io.write_h5sam(scan_path, scan.data, scan.header, scan.samlabels),
        "io.read_h5samd": lambda: vx.io.read_h5samd(dataset_path),
        "load": lambda: vx.SAMDataset.load(dataset_path),
        "save": lambda: vx.SAMDataset([scan]).save(dataset_path),
        "convert output": lambda: vx.io.convert_h5sam_to_h5samd([good_scan], dataset_path),
        "convert input": lambda: vx.io.convert_h5sam_to_h5samd([scan_path], good_dataset),
        "convert_from_paths": lambda: vx.SAMDataset.convert_from_paths([good_scan], dataset_path),
    }


# What follows the NUL: the right extensions, or a tail whose extension would be refused
# (the NUL is reported first, with nothing of the path cut at it).
AFTER_NUL = {"right extension": (".h5sam", ".h5samd"), "other extension": ("b/x.h5", "b/x.h5")}
NUL_CALLS = list(nul_calls("", "", "", AFTER_NUL["right extension"]))


@pytest.mark.parametrize("after_nul", AFTER_NUL)
@pytest.mark.parametrize("call", NUL_CALLS)
def test_path_with_nul_is_refused_before_any_file_access(tmp_path, call, after_nul):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    good_scan = write_scan(tmp_path / "good.h5sam")
    good_dataset = str(tmp_path / "good.h5samd")
    with pytest.raises(ValueError, match=exact("embedded null byte")):
        nul_calls(str(victim), good_scan, good_dataset, AFTER_NUL[after_nul])[call]()
    assert victim.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["good.h5sam", "victim"]
