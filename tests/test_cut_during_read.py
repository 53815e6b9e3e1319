"""A file cut short while a read of its samples runs: the read gives every value or refuses the file,
and never hands back the zeros that HDF5 reads past the end of a file."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import _veltrix as vx

ROWS, COLS = 400_000, 100  # 40 MB of samples: a read long enough to be cut in its middle
CHUNK_ROWS = 1048576 // COLS  # the writer's own chunks of whole rows
CUTS = 10  # cuts in a round, spread over the time of a whole read
ROUNDS = 5  # at most: a busy machine may stretch or shorten the reads after the one that timed a round
STEP_TIMEOUT = 60


def nonzero_samples():
    """Random samples without a zero, so that a row of zeros can only come from the read."""
    rng = np.random.default_rng(31)
    magnitude = rng.integers(1, 128, (ROWS, COLS), dtype=np.int8)
    return np.where(rng.integers(0, 2, (ROWS, COLS)) == 1, magnitude, -magnitude).astype(np.int8)


def contiguous(path, values):
    with h5py.File(path, "a") as f:
        f.create_dataset("data", data=values)


def raw_chunks_behind_user_block(path, values):
    """Chunks stored with the deflate filter skipped, behind a user block: the module reads each one from the
    file's descriptor past the user block, as it is stored."""
    moved = path + ".moved"
    with h5py.File(path, "r") as source, h5py.File(moved, "w", userblock_size=512) as f:
        source.copy("header", f)
        ds = f.create_dataset("data", shape=values.shape, dtype=np.int8, chunks=(CHUNK_ROWS, COLS),
                              compression="gzip")
        for first in range(0, ROWS, CHUNK_ROWS):
            whole = np.zeros((CHUNK_ROWS, COLS), np.int8)
            part = values[first:first + CHUNK_ROWS]
            whole[:len(part)] = part
            ds.id.write_direct_chunk((first, 0), whole.tobytes(), filter_mask=1)
    os.replace(moved, path)
    with h5py.File(path, "r") as f:
        assert f.userblock_size == 512
        assert f["data"].id.read_direct_chunk((CHUNK_ROWS, 0))[0] == 1


def written_by_the_module(path, values):
    """The module's own layout: whole-row chunks of int8 deflated at level 3, which it reads with pread from
    the file's descriptor."""
    vx.SAMScan.from_data(values, vx.SAMHeader(ROWS, 1, COLS, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "r") as f:
        ds = f["data"]
        assert f.userblock_size == 0 and ds.chunks == (CHUNK_ROWS, COLS) and ds.dtype == np.int8
        assert (ds.compression, ds.compression_opts, ds.shuffle, ds.fletcher32) == ("gzip", 3, False, False)


LAYOUTS = {"contiguous": contiguous, "raw chunks behind a user block": raw_chunks_behind_user_block,
           "written by the module": written_by_the_module}


@pytest.fixture(scope="module")
def expected_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("cut") / "values.npy"
    np.save(path, nonzero_samples())
    return str(path)


def template(folder, layout, expected_file):
    values = np.load(expected_file)
    path = str(folder / "template.h5sam")
    vx.SAMScan.from_data(values[:1], vx.SAMHeader(1, 1, COLS, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "a") as f:
        for name in ["data", "labels", "label_names"]:
            del f[name]
        f["header"].attrs["scanspline"] = np.int64(ROWS)
    LAYOUTS[layout](path, values)
    with h5py.File(path, "r") as f:
        np.testing.assert_array_equal(f["data"][()], values)
    return path


# The child reads one file for every path the parent sends: it says "ready" (a lazy scan already open),
# then reads, then reports the read's start and end on the shared monotonic clock and what it got.
CHILD = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import _veltrix as vx
    how, expected = sys.argv[1], np.load(sys.argv[2])
    for path in map(str.strip, sys.stdin):
        scan = vx.SAMScan(path, True) if how == "lazy" else None
        print(json.dumps({"ready": True}), flush=True)
        start = time.monotonic()
        try:
            data = scan.data if scan is not None else vx.SAMScan(path).data
            end = time.monotonic()
            if data.shape != expected.shape:
                got = {"shape": list(data.shape)}
            else:
                wrong = (data != expected).any(axis=1)
                got = {"wrong rows": int(wrong.sum()), "zero rows": int((data == 0).all(axis=1).sum())}
        except Exception as e:
            end = time.monotonic()
            got = {"error": type(e).__name__, "message": str(e)}
        del scan
        print(json.dumps({"start": start, "end": end, "got": got}), flush=True)
""")


class Child:
    """The reading child, with lines read under a timeout so that a hang fails the case."""

    def __init__(self, how, expected_file, folder):
        self.stderr = open(folder / "child.stderr", "w+")
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, how, expected_file], env=dict(os.environ),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.pending = b""
        self.seen = []

    def output(self):
        self.stderr.seek(0)
        return "\n".join(self.seen) + "\n" + self.stderr.read()

    def check_alive(self, doing):
        code = self.proc.poll()
        if code:
            died = signal.Signals(-code).name if code < 0 else f"exit {code}"
            pytest.fail(f"the reading child failed ({died}) {doing}:\n{self.output()}")

    def line(self, doing):
        deadline = time.monotonic() + STEP_TIMEOUT
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                self.proc.kill()
                pytest.fail(f"the reading child hung for {STEP_TIMEOUT} s {doing}:\n{self.output()}")
            more = os.read(fd, 65536)
            if not more:
                self.proc.wait()
                self.check_alive(doing)
                pytest.fail(f"the reading child closed its output {doing}:\n{self.output()}")
            self.pending += more
        text, self.pending = self.pending.split(b"\n", 1)
        self.seen.append(text.decode())
        return json.loads(text)

    def send(self, path):
        self.proc.stdin.write(path + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail(f"the reading child did not exit:\n{self.output()}")
        self.check_alive("at exit")
        text = self.output()
        assert "Sanitizer" not in text and "runtime error" not in text, text
        self.stderr.close()


PREFIXES = {"eager": "read_h5sam", "lazy": "load"}
CASES = {  # (layout, reader): the lazy scan is opened before its file is cut
    "contiguous, eager": ("contiguous", "eager"),
    "contiguous, lazy": ("contiguous", "lazy"),
    "raw chunks behind a user block, eager": ("raw chunks behind a user block", "eager"),
    "written by the module, eager": ("written by the module", "eager"),
    "written by the module, lazy": ("written by the module", "lazy"),
}


@pytest.mark.parametrize("case", CASES)
def test_file_cut_during_a_read(tmp_path, expected_file, case):
    layout, how = CASES[case]
    source = template(tmp_path, layout, expected_file)
    full = os.path.getsize(source)
    cut = full // 2
    child = Child(how, expected_file, tmp_path)
    try:
        # A read of the whole file first: it must be right, and it times the first round of cuts. Each read
        # that a cut missed times the next round, until a cut fell inside a read and a read refused it.
        child.send(source)
        child.line("before the first read")
        first = child.line("reading the whole file")
        assert first["got"] == {"wrong rows": 0, "zero rows": 0}, first
        duration = first["end"] - first["start"]
        problems, during, seen, i = [], 0, 0, 0
        for _ in range(ROUNDS):
            for delay in np.linspace(0, duration, CUTS):
                path = str(tmp_path / f"cut{i}.h5sam")
                i += 1
                shutil.copyfile(source, path)
                child.send(path)
                child.line(f"opening copy {i}")
                time.sleep(delay)
                cut_start = time.monotonic()
                os.truncate(path, cut)
                cut_end = time.monotonic()
                outcome = child.line(f"reading copy {i}, cut after {delay * 1000:.1f} ms")
                os.remove(path)
                inside = outcome["start"] < cut_end and cut_start < outcome["end"]
                during += inside
                got, when = outcome["got"], f"cut after {delay * 1000:.1f} ms"
                message = f"{PREFIXES[how]}({path}): the file is shorter than HDF5 expects: {cut} of {full} bytes"
                # An eager read may open a file that is cut already: HDF5 refuses it then.
                refusals = [message] + ([f"read_h5sam({path}): H5Fopen failed"] if how == "eager" else [])
                if "error" in got:
                    seen += inside and got == {"error": "RuntimeError", "message": message}
                    if got["error"] != "RuntimeError" or got["message"] not in refusals:
                        problems.append(f"{when}: expected RuntimeError {message!r}, "
                                        f"got {got['error']}: {got['message']!r}")
                elif "shape" in got:
                    problems.append(f"{when}: samples of shape {got['shape']}")
                elif got["wrong rows"]:
                    problems.append(f"{when}: the read gave {got['wrong rows']} wrong rows of {ROWS}, "
                                    f"{got['zero rows']} of them all zero")
                elif cut_start >= outcome["end"]:
                    duration = outcome["end"] - outcome["start"]  # a whole read, which the cut missed
            if during and seen:
                break
        child.close()
    finally:
        if child.proc.poll() is None:
            child.proc.kill()
    assert not problems, "\n".join(problems)
    # Without a cut inside a read the case proves nothing: the read must have been slower than its timing.
    assert during, f"no cut of {i} fell inside a read; the last whole read took {duration * 1000:.1f} ms"
    # Nor does a cut that the read never met: HDF5 refusing to open a file cut already, or a read that had
    # read every byte it needed. At least one read must have refused the file with the module's own text.
    assert seen, f"no read refused a cut in its middle; {during} of {i} cuts fell inside a read"
