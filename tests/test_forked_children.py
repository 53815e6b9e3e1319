"""Processes forked after the module's parallel loops ran (multiprocessing's "fork" start method) get the parent's results."""

import multiprocessing
import os
import pickle
import signal
import time

import numpy as np
import pytest

from _veltrix import SAMDataset, SAMHeader, SAMScan, preprocessing as pp, utils

# 1.5 MB of int8 samples: two chunks in a .h5sam file, many in a .h5samd one, and every loop of the
# module runs in parallel (from 9 rows) in the parent.
ROWS, COLS = 1500, 1000
FS = 50e6
TIMEOUT = 120  # seconds for all operations in the children: a child that hangs in libgomp fails the test


def samples(seed=0):
    return np.random.default_rng(seed).integers(-128, 128, (ROWS, COLS), dtype=np.int8)


def make_scan(seed=0):
    return SAMScan.from_data(samples(seed), SAMHeader(ROWS, 1, COLS, FS / 1e6, 0, 1.0))


def signals():
    return samples().astype(np.float32) / 128


def written_and_read(folder, name):
    path = os.path.join(folder, f"{name}-{os.getpid()}.h5sam")
    make_scan().to_h5sam(path)
    return [SAMScan(path).data]


def saved_and_loaded(folder, name):
    path = os.path.join(folder, f"{name}-{os.getpid()}.h5samd")
    SAMDataset([make_scan(0), make_scan(1)], pad_value=-1.0).save(path)
    d = SAMDataset.load(path)
    return [d.X, d.labels, d.Z, d.V]


# name -> operation on the folder of the scan file (and of its own outputs); returns a list of arrays
OPERATIONS = {
    "open eagerly": lambda folder, name: [SAMScan(os.path.join(folder, "scan.h5sam")).data],
    "open lazily": lambda folder, name: [SAMScan(os.path.join(folder, "scan.h5sam"), True).data],
    "to_h5sam": written_and_read,
    "envelope": lambda folder, name: [pp.envelope(signals())],
    "lp": lambda folder, name: [pp.lp(signals(), 5e6, FS)],
    "bp": lambda folder, name: [pp.bp(signals(), 2e6, 10e6, FS)],
    "savgol": lambda folder, name: [pp.savgol(signals(), 7, 3)],
    "psd": lambda folder, name: list(make_scan().psd()),
    "downsample decimate": lambda folder, name: [make_scan()._downsampled(3, "decimate").data],
    "downsample median": lambda folder, name: [make_scan()._downsampled(4, "median").data],
    "dataset save and load": saved_and_loaded,
    "kurt": lambda folder, name: [utils.kurt(signals())],
}


def run(name, folder):
    return OPERATIONS[name](folder, name)


def in_child(name, folder):
    """The results of one operation in this process."""
    return [run(name, folder)]


def in_child_and_grandchild(name, folder):
    """The results of one operation here and in a process forked from this one; the grandchild is
    killed if it hangs (a pool's worker may not start processes of multiprocessing's own)."""
    out = os.path.join(folder, f"grandchild-{name}-{os.getpid()}.pickle")
    here = run(name, folder)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            with open(out, "wb") as f:
                pickle.dump(run(name, folder), f)
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + TIMEOUT / 2
    while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise TimeoutError(f"the grandchild hung in {name}")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status[1]) == 0, f"the grandchild failed in {name}"
    with open(out, "rb") as f:
        return [here, pickle.load(f)]


@pytest.fixture(scope="module")
def parent_results(tmp_path_factory):
    """The scan file, and every operation's results in this process: its parallel loops run here
    first, so that libgomp's threads exist when the pool forks."""
    folder = str(tmp_path_factory.mktemp("forked"))
    make_scan().to_h5sam(os.path.join(folder, "scan.h5sam"))
    return folder, {name: run(name, folder) for name in OPERATIONS}


@pytest.mark.parametrize("task", [in_child, in_child_and_grandchild])
def test_forked_processes_match_the_parent(parent_results, task):
    folder, expected = parent_results
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        results = pool.starmap_async(task, [(name, folder) for name in OPERATIONS], chunksize=1).get(timeout=TIMEOUT)
    finally:
        pool.terminate()
        pool.join()
    for name, per_process in zip(OPERATIONS, results):
        for arrays in per_process:
            assert len(arrays) == len(expected[name]), name
            for got, want in zip(arrays, expected[name]):
                np.testing.assert_array_equal(got, want, err_msg=name, strict=True)
