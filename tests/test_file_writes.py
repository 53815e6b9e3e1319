"""Writers that never damage the file they replace: a temporary file beside the target, renamed over it when complete."""

import os
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _veltrix as vx
from helpers import exact, make_scan, starts_with


def labeled_scan(seed=0, nlines=2, extra=None):
    """A scan of 3 columns of 8 samples, labeled healthy and crack in turn."""
    return make_scan(nlines, 3, 8, seed=seed, labels=[i % 2 for i in range(nlines * 3)], names=["healthy", "crack"],
                     resolution=1.0, extra=extra)


def write_scan(path, seed=0, **kwargs):
    labeled_scan(seed, **kwargs).to_h5sam(str(path))
    return str(path)


def listing(directory):
    return sorted(os.listdir(directory))


# Each writer as (a write that succeeds, one that fails after the file would
# have been created, the operation name of its messages). `ext` is the
# target's extension; `sources` is a directory for the converter's inputs.

def h5sam_good(target, sources, seed):
    labeled_scan(seed).to_h5sam(target)


def h5sam_bad(target, sources, seed):
    labeled_scan(seed, extra={"mode": "clash"}).to_h5sam(target)


def io_h5sam_good(target, sources, seed):
    scan = labeled_scan(seed)
    vx.io.write_h5sam(target, scan.data, scan.header, scan.samlabels)


def io_h5sam_bad(target, sources, seed):
    scan = labeled_scan(seed)
    vx.io.write_h5sam(target, scan.data, vx.SAMHeader(3, 2, 8, 1.0, 0, 1.0, extra={"cellid": 1}), scan.samlabels)


def save_good(target, sources, seed):
    vx.SAMDataset([labeled_scan(seed)]).save(target)


def save_bad(target, sources, seed):
    dataset = vx.SAMDataset([labeled_scan(seed)])
    dataset.V = np.zeros((6, 0), np.float32)
    dataset.save(target)


def convert_good(target, sources, seed):
    vx.io.convert_h5sam_to_h5samd([write_scan(os.path.join(sources, f"in{seed}.h5sam"), seed)], target)


def convert_bad(target, sources, seed):
    # An input without columns: "X" would get a chunk of zero extent.
    path = os.path.join(sources, "empty.h5sam")
    write_scan(path, seed)
    with h5py.File(path, "a") as f:
        del f["data"]
        f["data"] = np.zeros((6, 0), np.int8)
    vx.io.convert_h5sam_to_h5samd([path], target)


WRITERS = {
    "to_h5sam": (h5sam_good, h5sam_bad, "write_h5sam", ".h5sam"),
    "io.write_h5sam": (io_h5sam_good, io_h5sam_bad, "write_h5sam", ".h5sam"),
    "save": (save_good, save_bad, "write_h5samd", ".h5samd"),
    "convert": (convert_good, convert_bad, "convert_h5sam_to_h5samd", ".h5samd"),
}


@pytest.fixture
def dirs(tmp_path):
    out = tmp_path / "out"
    sources = tmp_path / "sources"
    out.mkdir()
    sources.mkdir()
    return str(out), str(sources)


@pytest.mark.parametrize("writer", WRITERS)
def test_failed_overwrite_leaves_target_and_directory_unchanged(dirs, writer):
    good, bad, op, ext = WRITERS[writer]
    out, sources = dirs
    target = os.path.join(out, "target" + ext)
    good(target, sources, 1)
    before = open(target, "rb").read()
    with pytest.raises(RuntimeError, match=starts_with(f"{op}({target}): ")):
        bad(target, sources, 2)
    assert open(target, "rb").read() == before
    assert listing(out) == ["target" + ext]


@pytest.mark.parametrize("writer", WRITERS)
def test_failed_new_write_leaves_nothing(dirs, writer):
    good, bad, op, ext = WRITERS[writer]
    out, sources = dirs
    with pytest.raises(RuntimeError, match=starts_with(f"{op}({out}/new{ext}): ")):
        bad(os.path.join(out, "new" + ext), sources, 2)
    assert listing(out) == []


@pytest.mark.parametrize("writer", WRITERS)
def test_overwrite_replaces_and_leaves_no_other_file(dirs, writer):
    good, bad, op, ext = WRITERS[writer]
    out, sources = dirs
    target = os.path.join(out, "target" + ext)
    good(target, sources, 1)
    first = open(target, "rb").read()
    good(target, sources, 2)
    assert open(target, "rb").read() != first
    assert listing(out) == ["target" + ext]
    if ext == ".h5sam":
        np.testing.assert_array_equal(vx.SAMScan(target).data, labeled_scan(2).data)
    else:
        np.testing.assert_array_equal(vx.SAMDataset.load(target).X, labeled_scan(2).data.astype(np.float32))


# A child under a file-size limit: HDF5 sees every write succeed, the writer
# reports the failure, the limit's signal is ignored so that write() fails
# with EFBIG, and the process must exit normally afterwards.
LIMITED_CHILD = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    import _veltrix as vx
    kind, target, source = sys.argv[1:4]
    data = np.random.default_rng(0).integers(-128, 128, size=(64 * 64, 500), dtype=np.int8)
    scan = vx.SAMScan.from_data(data, vx.SAMHeader(64, 64, 500, 100.0, 0, 1.0))
    dataset = vx.SAMDataset([scan], unsupervised=True)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
    try:
        if kind == "to_h5sam":
            scan.to_h5sam(target)
        elif kind == "io.write_h5sam":
            vx.io.write_h5sam(target, data, scan.header, scan.samlabels)
        elif kind == "save":
            dataset.save(target)
        else:
            vx.io.convert_h5sam_to_h5samd([source], target, unsupervised=True)
        print("no error")
    except RuntimeError as e:
        print("RuntimeError:", e)
""")


@pytest.mark.parametrize("existing", [False, True], ids=["new", "overwrite"])
@pytest.mark.parametrize("writer", WRITERS)
def test_write_beyond_file_size_limit_fails_cleanly(dirs, writer, existing):
    good, bad, op, ext = WRITERS[writer]
    out, sources = dirs
    target = os.path.join(out, "big" + ext)
    if existing:
        good(target, sources, 1)
        before = open(target, "rb").read()
    source = os.path.join(sources, "big.h5sam")
    data = np.random.default_rng(0).integers(-128, 128, size=(64 * 64, 500), dtype=np.int8)
    vx.SAMScan.from_data(data, vx.SAMHeader(64, 64, 500, 100.0, 0, 1.0)).to_h5sam(source)
    child = subprocess.run([sys.executable, "-c", LIMITED_CHILD, writer, target, source],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"RuntimeError: {op}({target}): cannot write the file: File too large\n"
    if existing:
        assert open(target, "rb").read() == before
        assert listing(out) == ["big" + ext]
    else:
        assert listing(out) == []


HOLDER_CHILD = textwrap.dedent("""
    import sys
    import _veltrix as vx
    scan = vx.SAMScan(sys.argv[1], True)
    print(len(scan), flush=True)
    sys.stdin.readline()
    print(scan.data.tobytes().hex(), flush=True)
""")


def test_overwrite_while_another_process_holds_the_file_lazily(tmp_path):
    path = write_scan(tmp_path / "held.h5sam", seed=1)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER_CHILD, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "6\n"
        write_scan(path, seed=2, nlines=3)
        out, err = holder.communicate("go\n", timeout=60)
    finally:
        holder.kill()
    assert holder.returncode == 0, err
    assert out == labeled_scan(1).data.tobytes().hex() + "\n"
    np.testing.assert_array_equal(vx.SAMScan(path).data, labeled_scan(2, nlines=3).data)


def test_overwrite_while_this_process_holds_the_file_lazily(tmp_path):
    path = write_scan(tmp_path / "held.h5sam", seed=1)
    lazy = vx.SAMScan(path, True)
    write_scan(path, seed=2)
    np.testing.assert_array_equal(lazy.data, labeled_scan(1).data)
    np.testing.assert_array_equal(vx.SAMScan(path).data, labeled_scan(2).data)


# --------------------------------------------------------------------------- links and permissions


@pytest.mark.parametrize("layout", ["absolute", "relative chain", "dangling"])
def test_symlinked_target_is_written_through_the_link(tmp_path, layout):
    real_dir = tmp_path / "real"
    link_dir = tmp_path / "links"
    real_dir.mkdir()
    link_dir.mkdir()
    real = real_dir / "scan.h5sam"
    link = link_dir / "link.h5sam"
    if layout == "absolute":
        write_scan(real, seed=1)
        link.symlink_to(real)
    elif layout == "relative chain":
        write_scan(real, seed=1)
        (link_dir / "hop.h5sam").symlink_to("../real/scan.h5sam")
        link.symlink_to("hop.h5sam")
    else:
        link.symlink_to(real)
    write_scan(link, seed=2)
    assert link.is_symlink()
    np.testing.assert_array_equal(vx.SAMScan(str(real)).data, labeled_scan(2).data)
    assert listing(real_dir) == ["scan.h5sam"]
    assert set(listing(link_dir)) <= {"link.h5sam", "hop.h5sam"}


def test_new_file_gets_ordinary_permissions(tmp_path):
    old = os.umask(0o027)
    try:
        write_scan(tmp_path / "new.h5sam")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "new.h5sam").st_mode & 0o7777 == 0o640


def test_replaced_file_keeps_its_permissions(tmp_path):
    path = tmp_path / "kept.h5sam"
    write_scan(path, seed=1)
    os.chmod(path, 0o604)
    write_scan(path, seed=2)
    assert os.stat(path).st_mode & 0o7777 == 0o604
    np.testing.assert_array_equal(vx.SAMScan(str(path)).data, labeled_scan(2).data)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write any file")
def test_read_only_file_is_not_replaced(tmp_path):
    path = tmp_path / "locked.h5sam"
    write_scan(path, seed=1)
    os.chmod(path, 0o444)
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match=exact(f"write_h5sam({path}): cannot replace {path}: Permission denied")):
        write_scan(path, seed=2)
    assert path.read_bytes() == before
    assert listing(tmp_path) == ["locked.h5sam"]


def test_directory_is_not_replaced(tmp_path):
    target = tmp_path / "dir.h5samd"
    target.mkdir()
    (target / "inside").write_bytes(b"kept")
    with pytest.raises(RuntimeError, match=exact(f"write_h5samd({target}): cannot replace {target}: Is a directory")):
        vx.SAMDataset([labeled_scan()]).save(str(target))
    assert listing(target) == ["inside"]
    assert listing(tmp_path) == ["dir.h5samd"]


def test_unwritable_directory_reports_the_cause(tmp_path):
    target = tmp_path / "missing" / "scan.h5sam"
    with pytest.raises(RuntimeError, match=exact(
            f"write_h5sam({target}): cannot create a file in {tmp_path}/missing/: No such file or directory")):
        write_scan(target)
