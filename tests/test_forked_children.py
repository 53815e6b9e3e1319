"""Workers of every start method, forked after the module's parallel loops ran among them, get the parent's
results on a full team of threads; beside PyTorch, whose libgomp cannot start threads in a forked child, neither
library hangs the other's workers."""

import hashlib
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from _veltrix import SAMDataset, SAMScan, preprocessing as pp, utils
from helpers import make_scan, random_samples

# 1.5 MB of int8 samples, and every loop of the module runs in parallel (from 9 rows) in the parent.
ROWS, COLS = 1500, 1000
FS = 50e6
TIMEOUT = 120  # seconds for all operations in the children: a child that hangs fails the test
TEAM = len(os.sched_getaffinity(0))  # the OpenMP runtime's default number of threads here
# The scans of the file operations: a chunk of 2^20 samples per thread of the team, in .h5sam and
# .h5samd files alike, since the readers and writers run no more threads than there are chunks.
FILE_ROWS = max(ROWS, TEAM * (1048576 // COLS))

# Python 3.12 and later warn at every fork of a process with threads; the module's threads survive fork.
pytestmark = pytest.mark.filterwarnings("ignore:This process .*is multi-threaded, use of fork:DeprecationWarning")


def one_line_scan(seed=0, rows=ROWS):
    """A scan of one line of `rows` random signals of COLS samples, sampled at FS."""
    return make_scan(1, rows, COLS, seed=seed, samplerate=FS / 1e6, resolution=1.0)


def signals():
    return random_samples(ROWS, COLS).astype(np.float32) / 128


def written_and_read(folder, name):
    path = os.path.join(folder, f"{name}-{os.getpid()}.h5sam")
    one_line_scan(rows=FILE_ROWS).to_h5sam(path)
    return [SAMScan(path).data]


def saved_and_loaded(folder, name):
    path = os.path.join(folder, f"{name}-{os.getpid()}.h5samd")
    SAMDataset([one_line_scan(0, FILE_ROWS), one_line_scan(1, FILE_ROWS)], pad_value=-1.0).save(path)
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
    "psd": lambda folder, name: list(one_line_scan().psd()),
    "downsample decimate": lambda folder, name: [one_line_scan()._downsampled(3, "decimate").data],
    "downsample median": lambda folder, name: [one_line_scan()._downsampled(4, "median").data],
    "dataset save and load": saved_and_loaded,
    "kurt": lambda folder, name: [utils.kurt(signals())],
}


def run(name, folder):
    return OPERATIONS[name](folder, name)


# The threads of each process before its first operation, by process id. OpenBLAS starts threads of its own
# when NumPy is imported; the module's OpenMP runtime (LLVM's libomp) starts its team on the first parallel
# loop in a process, a forked one included, and keeps it.
THREADS_BEFORE = {}


def threads():
    return set(os.listdir("/proc/self/task"))


def note_threads():
    THREADS_BEFORE.setdefault(os.getpid(), threads())


def team():
    """The threads that the module started in this process, and the calling thread."""
    return len(threads() - THREADS_BEFORE[os.getpid()]) + 1


def in_child(name, folder):
    """The results of one operation in this process, and the module's team after it."""
    note_threads()
    return [(run(name, folder), team())]


def in_child_and_grandchild(name, folder):
    """The results and the module's team of one operation here and in a process forked from this one; the
    grandchild is killed if it hangs (a pool's worker may not start processes of multiprocessing's own)."""
    out = os.path.join(folder, f"grandchild-{name}-{os.getpid()}.pickle")
    note_threads()
    here = (run(name, folder), team())
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            note_threads()
            with open(out, "wb") as f:
                pickle.dump((run(name, folder), team()), f)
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
    first, so that the OpenMP runtime's threads exist when the pool forks."""
    folder = str(tmp_path_factory.mktemp("forked"))
    one_line_scan(rows=FILE_ROWS).to_h5sam(os.path.join(folder, "scan.h5sam"))
    return folder, {name: run(name, folder) for name in OPERATIONS}


def preloaded_forkserver():
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["_veltrix"])
    return context


# (start method, what each worker runs): a forkserver with the module loaded forks its workers too
WORKERS = {
    "fork": (lambda: multiprocessing.get_context("fork"), in_child),
    "fork, and a grandchild": (lambda: multiprocessing.get_context("fork"), in_child_and_grandchild),
    "forkserver with the module preloaded": (preloaded_forkserver, in_child),
    "spawn": (lambda: multiprocessing.get_context("spawn"), in_child),
}


@pytest.mark.parametrize("workers", WORKERS)
def test_workers_match_the_parent_on_every_thread(parent_results, workers):
    folder, expected = parent_results
    context, task = WORKERS[workers]
    pool = context().Pool(2)
    try:
        results = pool.starmap_async(task, [(name, folder) for name in OPERATIONS], chunksize=1).get(timeout=TIMEOUT)
    finally:
        pool.terminate()
        pool.join()
    for name, per_process in zip(OPERATIONS, results):
        for arrays, used in per_process:
            assert used >= TEAM, f"{name} ran on a team of {used} threads, not {TEAM}"
            assert len(arrays) == len(expected[name]), name
            for got, want in zip(arrays, expected[name]):
                np.testing.assert_array_equal(got, want, err_msg=name, strict=True)


# ------------------------------------------------------------------------------------------ beside PyTorch

# Each case runs in a fresh interpreter, which forks one worker after a parallel operation; the worker
# prints what it computed. PyTorch's CPU build loads libgomp, whose threads a forked child cannot get back.
TORCH_PARENT = textwrap.dedent("""
    import hashlib, importlib, multiprocessing, sys, warnings
    import numpy as np
    warnings.simplefilter("ignore", DeprecationWarning)  # Python 3.12+: fork of a process with threads
    imports, parent_runs, worker_runs = sys.argv[1:]
    for name in imports.split(","):
        importlib.import_module(name)

    def run(what):
        if what == "torch":
            import torch
            # float64: every partial sum is exact, whatever the number of threads PyTorch splits it over
            return str(torch.ones(1 << 24, dtype=torch.float64).mul_(3).sum().item())
        import _veltrix
        signals = (np.random.default_rng(0).integers(-128, 128, (1500, 1000)) / 128).astype(np.float32)
        return hashlib.sha256(_veltrix.preprocessing.envelope(signals).tobytes()).hexdigest()

    run(parent_runs)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        print(pool.apply_async(run, (worker_runs,)).get(timeout=60), flush=True)
""")

# (what the parent imports, in this order; what it runs; what its forked worker runs)
TORCH_CASES = {
    "torch ran, the worker imports the module": ("torch", "torch", "module"),
    "the module ran, torch in the worker": ("_veltrix,torch", "module", "torch"),
    "torch imported first, the module ran, torch in the worker": ("torch,_veltrix", "module", "torch"),
}


@pytest.mark.parametrize("case", TORCH_CASES)
def test_forked_worker_beside_torch(case):
    # The test command says why it could not install PyTorch; elsewhere the reason is the missing import.
    pytest.importorskip("torch", reason=os.environ.get("VELTRIX_NO_TORCH_REASON",
                                                       "PyTorch is not installed: `pip install torch==2.13.0+cpu`"))
    imports, parent_runs, worker_runs = TORCH_CASES[case]
    try:
        child = subprocess.run([sys.executable, "-c", TORCH_PARENT, imports, parent_runs, worker_runs],
                               capture_output=True, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the worker hung: {e.stdout} {e.stderr}")
    assert child.returncode == 0, child.stderr
    if worker_runs == "torch":
        expected = str(float(3 << 24))
    else:
        expected = hashlib.sha256(pp.envelope((np.random.default_rng(0).integers(-128, 128, (1500, 1000)) / 128)
                                              .astype(np.float32)).tobytes()).hexdigest()
    assert child.stdout.split() == [expected]


# ------------------------------------------------------------------------------------------ quiet ends

QUIET_END = textwrap.dedent("""
    import threading, time
    import numpy as np
    import _veltrix as vx
    scan = vx.SAMScan.from_data(np.zeros((20, 30), np.int8), vx.SAMHeader(4, 5, 30, 100.0, 0, 1.0))
    held = [vx.SAMDataset([scan]), scan, scan.header, scan.samlabels]
    threading.Thread(target=lambda: time.sleep(600), args=(), daemon=True).start()
    threading.Thread(target=lambda objects=held: time.sleep(600), daemon=True).start()
""")


def test_exit_with_objects_held_by_a_daemon_thread_is_quiet():
    child = subprocess.run([sys.executable, "-c", QUIET_END], capture_output=True, text=True, timeout=TIMEOUT)
    assert child.returncode == 0 and child.stderr == "", child.stderr
