"""Readers on files whose sample or feature datasets were never written in full (made with h5py):
the unwritten parts read as the file's fill value, or as zero where HDF5 leaves them unwritten."""

import h5py
import numpy as np
import pytest

from _veltrix import SAMDataset, SAMScan

ROWS, COLS, CHUNK_ROWS = 96, 100, 32  # three chunks; only the first is written
SCAN_VALUES = np.full((ROWS, COLS), 77, np.int8)  # what scan_file and dataset_file hold until a test replaces it


def recreate_partly_written(path, name, dtype, fill):
    """Replaces dataset `name` by one of the same shape whose first chunk alone is written."""
    with h5py.File(path, "r+") as f:
        del f[name]
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        dcpl.set_chunk((CHUNK_ROWS, COLS))
        if fill == "never":
            dcpl.set_fill_time(h5py.h5d.FILL_TIME_NEVER)
        elif fill is not None:
            dcpl.set_fill_value(np.array(fill, dtype))
        h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(np.dtype(dtype)),
                        h5py.h5s.create_simple((ROWS, COLS)), dcpl)
        f[name][:CHUNK_ROWS] = np.arange(1, CHUNK_ROWS * COLS + 1).reshape(CHUNK_ROWS, COLS) % 100 + 1


def expected(dtype, unwritten):
    out = np.full((ROWS, COLS), unwritten, dtype)
    out[:CHUNK_ROWS] = np.arange(1, CHUNK_ROWS * COLS + 1).reshape(CHUNK_ROWS, COLS) % 100 + 1
    return out


def busy_heap(dtype):
    """Leaves freed buffers of the read's size full of 77s behind, where a buffer that the read
    does not fill completely would show them."""
    for _ in range(4):
        np.full((ROWS, COLS), 77, dtype).copy()


def read_scan(path, lazy):
    scan = SAMScan(path, mmap=lazy)
    return scan.data.copy()


def read_dataset(path):
    return SAMDataset.load(path).X.copy()


# (fill setting, what the unwritten rows read as): the default fill value, a fill value of the
# file's own, and the fill time "never", under which HDF5 writes nothing there.
FILLS = [pytest.param(None, 0, id="default"), pytest.param(5, 5, id="fill-value"),
         pytest.param("never", 0, id="never")]


@pytest.mark.parametrize("lazy", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("fill, unwritten", FILLS)
def test_partly_written_samples(scan_file, lazy, fill, unwritten):
    recreate_partly_written(scan_file, "data", np.int8, fill)
    for _ in range(3):
        busy_heap(np.int8)
        np.testing.assert_array_equal(read_scan(scan_file, lazy), expected(np.int8, unwritten))


@pytest.mark.parametrize("fill, unwritten", FILLS)
def test_partly_written_dataset_matrix(dataset_file, fill, unwritten):
    recreate_partly_written(dataset_file, "X", np.float32, fill)
    for _ in range(3):
        busy_heap(np.float32)
        np.testing.assert_array_equal(read_dataset(dataset_file), expected(np.float32, unwritten))
