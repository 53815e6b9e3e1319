"""Tests for the deflated chunks of "data", "X", "Z" and "V", compressed and inflated on many threads.

The files hold what HDF5's own deflate filter would (one zlib stream per chunk), files of other layouts
still read, damaged chunks fail cleanly, and nothing depends on the thread count."""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import textwrap
import zlib

import h5py
import numpy as np
import pytest

import _veltrix as vx
from file_surgery import move_behind_user_block
from helpers import exact, make_scan, write_scans


def samples(rows, cols, seed=0):
    """int8 signals that compress somewhat: a random walk plus noise."""
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.integers(-3, 4, size=(rows, cols)), axis=1)
    return (walk % 200 - 100 + rng.integers(-2, 3, size=(rows, cols))).clip(-128, 127).astype(np.int8)


def walk_scan(rows, cols, seed=0):
    """A scan of one line of `rows` signals of samples(rows, cols, seed)."""
    return make_scan(1, rows, cols, data=samples(rows, cols, seed), resolution=1.0)


def stored_chunks(ds):
    """(offset, filter mask, stored bytes) of every chunk, in row order."""
    out = []
    for r in range(0, ds.shape[0], ds.chunks[0]):
        mask, raw = ds.id.read_direct_chunk((r, 0))
        out.append(((r, 0), mask, raw))
    return out


LIBDEFLATE = ctypes.CDLL(ctypes.util.find_library("deflate"))
LIBDEFLATE.libdeflate_alloc_compressor.restype = ctypes.c_void_p
LIBDEFLATE.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
LIBDEFLATE.libdeflate_free_compressor.argtypes = [ctypes.c_void_p]
LIBDEFLATE.libdeflate_zlib_compress_bound.restype = ctypes.c_size_t
LIBDEFLATE.libdeflate_zlib_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
LIBDEFLATE.libdeflate_zlib_compress.restype = ctypes.c_size_t
LIBDEFLATE.libdeflate_zlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                                ctypes.c_size_t]


def libdeflate_zlib(data, level):
    """libdeflate's own zlib stream of `data` at `level`: the library the module writes with, so that the
    stream of a chunk written at the level the pipeline names is this one, byte for byte."""
    compressor = LIBDEFLATE.libdeflate_alloc_compressor(level)
    assert compressor, f"libdeflate has no level {level}"
    try:
        bound = LIBDEFLATE.libdeflate_zlib_compress_bound(compressor, len(data))
        out = ctypes.create_string_buffer(bound)
        size = LIBDEFLATE.libdeflate_zlib_compress(compressor, data, len(data), out, bound)
        assert size > 0
        return out.raw[:size]
    finally:
        LIBDEFLATE.libdeflate_free_compressor(compressor)


def assert_like_hdf5_deflate(ds, reference):
    """`ds` has the layout, filters and values of `reference` (written by h5py with the same chunks and
    gzip 3), and every chunk is one whole zlib stream of the whole chunk, rows past the end zero, with
    nothing after it, compressed at level 3 as the pipeline says."""
    props = lambda d: (d.shape, d.dtype, d.chunks, d.compression, d.compression_opts, d.shuffle,
                       d.fletcher32, d.scaleoffset, d.fillvalue, d.maxshape)
    assert props(ds) == props(reference)
    values = ds[()]
    np.testing.assert_array_equal(values, reference[()])
    rows = ds.chunks[0]
    ours, theirs = stored_chunks(ds), stored_chunks(reference)
    assert [c[0] for c in ours] == [c[0] for c in theirs]
    for (offset, mask, raw), (_, _, raw_ref) in zip(ours, theirs):
        whole = np.zeros(ds.chunks, ds.dtype)
        part = values[offset[0]:offset[0] + rows]
        whole[:len(part)] = part
        assert mask == 0
        assert zlib.decompress(raw_ref) == whole.tobytes()
        stream = zlib.decompressobj()
        assert stream.decompress(raw) == whole.tobytes()
        assert stream.eof and stream.unused_data == b""
        assert raw == libdeflate_zlib(whole.tobytes(), 3), f"the chunk at {offset} is not compressed at level 3"


def reference_file(path, name, values, chunks):
    with h5py.File(path, "w") as f:
        f.create_dataset(name, data=values, chunks=chunks, compression="gzip", compression_opts=3)
    return h5py.File(path, "r")


# ------------------------------------------------------------------------------------------ writers

# rows, cols: several chunks with an edge chunk; one full chunk; one signal longer than a chunk
SCAN_SHAPES = [(5000, 300), (7, 13), (3, 1048577)]


@pytest.mark.parametrize("rows, cols", SCAN_SHAPES)
def test_written_samples_equal_hdf5_deflate(tmp_path, rows, cols):
    path = str(tmp_path / "scan.h5sam")
    walk_scan(rows, cols).to_h5sam(path)
    with h5py.File(path, "r") as f:
        ds = f["data"]
        with reference_file(tmp_path / "ref.h5", "data", ds[()], ds.chunks) as ref:
            assert_like_hdf5_deflate(ds, ref["data"])


def test_saved_matrices_equal_hdf5_deflate(tmp_path):
    # X: 6 chunks of 524 rows, the last cut short; Z: one chunk; V: 3 chunks, the last cut short.
    scans = [walk_scan(2000, 300, 1), walk_scan(1007, 500, 2)]
    dataset = vx.SAMDataset(scans, unsupervised=True)
    rng = np.random.default_rng(3)
    dataset.Z = rng.standard_normal((3007, 3)).astype(np.float32)
    dataset.V = rng.standard_normal((3007, 200)).astype(np.float32)
    path = str(tmp_path / "d.h5samd")
    dataset.save(path)
    with h5py.File(path, "r") as f:
        for name in ["X", "Z", "V"]:
            ds = f[name]
            with reference_file(tmp_path / f"ref{name}.h5", name, ds[()], ds.chunks) as ref:
                assert_like_hdf5_deflate(ds, ref[name])


def test_converted_matrix_equals_hdf5_deflate(tmp_path):
    # 5507 rows of 1000 floats: chunks of 262 rows that straddle the inputs, an edge chunk, and a
    # batch buffer that fills up inside the second input.
    shapes = [(3000, 1000), (2500, 990), (7, 1000)]
    paths = write_scans(tmp_path, [walk_scan(rows, cols, i) for i, (rows, cols) in enumerate(shapes)])
    out = str(tmp_path / "conv.h5samd")
    vx.io.convert_h5sam_to_h5samd(paths, out, pad_value=-1.5, unsupervised=True)
    expected = np.full((5507, 1000), -1.5, np.float32)
    expected[:3000] = samples(3000, 1000, 0)
    expected[3000:5500, :990] = samples(2500, 990, 1)
    expected[5500:] = samples(7, 1000, 2)
    with h5py.File(out, "r") as f, reference_file(tmp_path / "ref.h5", "X", expected, (262, 1000)) as ref:
        assert_like_hdf5_deflate(f["X"], ref["X"])


# ------------------------------------------------------------------------------------------ readers

ROWS, COLS = 40, 24
SCAN_VALUES = samples(ROWS, COLS, 7)
MATRIX_VALUES = np.random.default_rng(8).standard_normal((ROWS, COLS)).astype(np.float32)


def partly_written(f, name, values, **create):
    ds = f.create_dataset(name, shape=values.shape, dtype=values.dtype, **create)
    ds[:16] = values[:16]


# How h5py stores the dataset, and what it then reads as: this module's own layout made by h5py, other
# chunks and filters, which the module decodes too, and a contiguous dataset, which HDF5 reads.
LAYOUTS = {
    "whole rows, gzip 3": dict(chunks=(16, COLS), compression="gzip", compression_opts=3),
    "whole rows, gzip 9": dict(chunks=(16, COLS), compression="gzip", compression_opts=9),
    "one chunk larger than the rows": dict(chunks=(64, COLS), maxshape=(None, COLS), compression="gzip"),
    "part rows": dict(chunks=(16, COLS // 3), compression="gzip"),
    "several rows of part": dict(chunks=(7, 5), compression="gzip"),
    "no compression": dict(chunks=(16, COLS)),
    "contiguous": dict(),
    "shuffle and gzip": dict(chunks=(16, COLS), shuffle=True, compression="gzip"),
    "fletcher32 and gzip": dict(chunks=(16, COLS), fletcher32=True, compression="gzip"),
    "fill value 5, every chunk written": dict(chunks=(16, COLS), compression="gzip", fillvalue=5),
    "chunks left unwritten": "partly",
    "unwritten, fill value 5": "partly-5",
    "other stored type": "int16",
}


def store(f, name, values, layout):
    spec = LAYOUTS[layout]
    whole = dict(chunks=(16, COLS), compression="gzip")
    if spec == "partly":
        partly_written(f, name, values, **whole)
        values = values.copy()
        values[16:] = 0
    elif spec == "partly-5":
        partly_written(f, name, values, fillvalue=5, **whole)
        values = values.copy()
        values[16:] = 5
    elif spec == "int16":
        f.create_dataset(name, data=values.astype(np.int16 if values.dtype == np.int8 else np.float64), **whole)
    else:
        f.create_dataset(name, data=values, **spec)
    return values


def scan_readers(path):
    """The samples as every scan reader gives them."""
    out = {"eager": vx.SAMScan(path).data.copy(), "io": vx.io.read_h5sam(path)[0]}
    lazy = vx.SAMScan(path, True)
    out["lazy"] = lazy.data.copy()
    return out


@pytest.mark.parametrize("layout", LAYOUTS)
def test_scan_readers_read_every_layout(scan_file, layout):
    with h5py.File(scan_file, "a") as f:
        del f["data"]
        expected = store(f, "data", SCAN_VALUES, layout)
    for reader, got in scan_readers(scan_file).items():
        np.testing.assert_array_equal(got, expected, err_msg=reader)


@pytest.mark.parametrize("name", ["X", "Z", "V"])
@pytest.mark.parametrize("layout", LAYOUTS)
def test_dataset_reader_reads_every_layout(dataset_file, layout, name):
    values = MATRIX_VALUES if name != "X" else SCAN_VALUES.astype(np.float32)
    with h5py.File(dataset_file, "a") as f:
        del f[name]
        expected = store(f, name, values, layout)
    for dataset in [vx.SAMDataset.load(dataset_file), vx.io.read_h5samd(dataset_file)]:
        np.testing.assert_array_equal(getattr(dataset, name), expected)


def test_files_with_a_user_block_read_alike(scan_file, dataset_file):
    """A user block moves every object in the file: the chunks are read from the file's descriptor past it."""
    move_behind_user_block(scan_file)
    for reader, got in scan_readers(scan_file).items():
        np.testing.assert_array_equal(got, SCAN_VALUES, err_msg=reader)
    move_behind_user_block(dataset_file)
    dataset = vx.SAMDataset.load(dataset_file)
    np.testing.assert_array_equal(dataset.X, SCAN_VALUES.astype(np.float32))
    np.testing.assert_array_equal(dataset.Z, MATRIX_VALUES)


MANY_ROWS = 1500  # one-row chunks: more than libhdf5 1.10 lists for less than their lookups cost


@pytest.mark.parametrize("fill", [0, 5])
def test_many_one_row_chunks(tmp_path, fill):
    """Many one-row chunks, looked up one by one and read by HDF5 with libhdf5 1.10, listed with later
    releases: unwritten ones read as the fill value, and a damaged one is still named."""
    values = samples(MANY_ROWS, COLS, 9)
    path = str(tmp_path / "many.h5sam")
    vx.SAMScan.from_data(values, vx.SAMHeader(MANY_ROWS, 1, COLS, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "a") as f:
        del f["data"]
        ds = f.create_dataset("data", shape=values.shape, dtype=np.int8, chunks=(1, COLS), compression="gzip",
                              fillvalue=fill or None)
        ds[:100] = values[:100]
        ds[300:] = values[300:]
    expected = values.copy()
    expected[100:300] = fill
    for reader, got in scan_readers(path).items():
        np.testing.assert_array_equal(got, expected, err_msg=reader)
    with h5py.File(path, "a") as f:
        f["data"].id.write_direct_chunk((1200, 0), zlib.compress(values[1200].tobytes()[:-1]))
    with pytest.raises(RuntimeError, match=exact(f"read_h5sam({path}): corrupt compressed chunk at row 1200 of /data")):
        vx.SAMScan(path)


def chunk_of(values, first, rows=16):
    whole = np.zeros((rows,) + values.shape[1:], values.dtype)
    part = values[first:first + rows]
    whole[:len(part)] = part
    return whole.tobytes()


def replace_chunk(path, name, first, raw, mask=0):
    """Stores `raw` as the chunk at row `first` of `name`, recreated with whole-row chunks of 16 and gzip 3."""
    with h5py.File(path, "a") as f:
        values = f[name][()]
        del f[name]
        ds = f.create_dataset(name, data=values, chunks=(16,) + values.shape[1:], compression="gzip",
                              compression_opts=3)
        ds.id.write_direct_chunk((first, 0), raw, filter_mask=mask)


def flushed_every_byte(chunk):
    """A valid zlib stream of `chunk`, longer than deflate ever makes one: a full flush after each byte."""
    z = zlib.compressobj(3)
    return b"".join(z.compress(chunk[i:i + 1]) + z.flush(zlib.Z_FULL_FLUSH) for i in range(len(chunk))) + z.flush()


# Stored chunks that are not what HDF5 itself writes but that it reads, as (first row, stored bytes,
# filter mask) from the values: the readers give the values back.
ODD_CHUNKS = {
    "filter skipped": lambda v: (16, chunk_of(v, 16), 1),
    "garbage after the stream": lambda v: (16, zlib.compress(chunk_of(v, 16), 3) + b"xyz", 0),
    "level 9": lambda v: (16, zlib.compress(chunk_of(v, 16), 9), 0),
    "longer than deflate's bound": lambda v: (16, flushed_every_byte(chunk_of(v, 16)), 0),
}


@pytest.mark.parametrize("kind", ODD_CHUNKS)
def test_odd_stored_chunks_read_as_hdf5_reads_them(scan_file, dataset_file, kind):
    replace_chunk(scan_file, "data", *ODD_CHUNKS[kind](SCAN_VALUES))
    for reader, got in scan_readers(scan_file).items():
        np.testing.assert_array_equal(got, SCAN_VALUES, err_msg=reader)
    replace_chunk(dataset_file, "Z", *ODD_CHUNKS[kind](MATRIX_VALUES))
    np.testing.assert_array_equal(vx.SAMDataset.load(dataset_file).Z, MATRIX_VALUES)


def flipped(raw):
    b = bytearray(raw)
    b[len(b) // 2] ^= 0x5A
    return bytes(b)


def compressed(v, first):
    return zlib.compress(chunk_of(v, first), 3)


# Damaged chunks as (first row, stored bytes, filter mask) from the values. A stream must inflate to
# exactly the chunk's bytes, the rows past the dataset's end of the last chunk included, and a chunk
# stored without the filter must be exactly the chunk: HDF5's own read would fill the missing bytes
# from memory it never wrote, or read past its buffer.
CORRUPT_CHUNKS = {
    "bytes flipped": lambda v: (16, flipped(compressed(v, 16)), 0),
    "cut short": lambda v: (16, compressed(v, 16)[:-40], 0),
    "without its checksum": lambda v: (16, compressed(v, 16)[:-4], 0),
    "wrong checksum": lambda v: (16, compressed(v, 16)[:-1] + bytes([compressed(v, 16)[-1] ^ 1]), 0),
    "not zlib": lambda v: (16, b"\x00" * 50, 0),
    "raw deflate without header": lambda v: (16, compressed(v, 16)[2:], 0),
    "stream of fewer bytes than the chunk": lambda v: (16, zlib.compress(chunk_of(v, 16)[:-6], 3), 0),
    "stream longer than the chunk": lambda v: (16, zlib.compress(chunk_of(v, 16) + b"\x01" * 9), 0),
    "edge stream without its unused rows": lambda v: (32, zlib.compress(v[32:].tobytes()), 0),
    "edge stream longer than the chunk": lambda v: (32, zlib.compress(chunk_of(v, 32) + b"\x01" * 9), 0),
    "filter skipped, fewer bytes than the chunk": lambda v: (16, chunk_of(v, 16)[:-5], 1),
    "filter skipped, longer than the chunk": lambda v: (16, chunk_of(v, 16) + b"\x01" * 9, 1),
    "filter skipped, edge chunk without its unused rows": lambda v: (32, v[32:].tobytes(), 1),
}


def corrupt_error(prefix, name, first):
    return exact(f"{prefix}: corrupt compressed chunk at row {first} of /{name}")


@pytest.mark.parametrize("kind", CORRUPT_CHUNKS)
def test_corrupt_chunk_of_a_scan_is_a_prefixed_error(scan_file, tmp_path, kind):
    first, raw, mask = CORRUPT_CHUNKS[kind](SCAN_VALUES)
    replace_chunk(scan_file, "data", first, raw, mask)
    eager = corrupt_error(f"read_h5sam({scan_file})", "data", first)
    with pytest.raises(RuntimeError, match=eager):
        vx.SAMScan(scan_file)
    with pytest.raises(RuntimeError, match=eager):
        vx.io.read_h5sam(scan_file)
    with pytest.raises(RuntimeError, match=eager):
        vx.io.convert_h5sam_to_h5samd([scan_file], str(tmp_path / "out.h5samd"))
    assert not os.path.exists(tmp_path / "out.h5samd")
    lazy = vx.SAMScan(scan_file, True)
    for _ in range(2):  # the scan stays lazy and fails alike
        with pytest.raises(RuntimeError, match=corrupt_error(f"load({scan_file})", "data", first)):
            lazy.data
        assert not lazy.loaded


@pytest.mark.parametrize("name", ["X", "V"])
@pytest.mark.parametrize("kind", CORRUPT_CHUNKS)
def test_corrupt_chunk_of_a_dataset_is_a_prefixed_error(dataset_file, kind, name):
    values = MATRIX_VALUES if name != "X" else SCAN_VALUES.astype(np.float32)
    first, raw, mask = CORRUPT_CHUNKS[kind](values)
    replace_chunk(dataset_file, name, first, raw, mask)
    message = corrupt_error(f"read_h5samd({dataset_file})", name, first)
    with pytest.raises(RuntimeError, match=message):
        vx.SAMDataset.load(dataset_file)
    with pytest.raises(RuntimeError, match=message):
        vx.io.read_h5samd(dataset_file)


# ------------------------------------------------------------------------------------------ thread counts

THREADS_CHILD = textwrap.dedent("""
    import hashlib, sys, zlib
    import h5py, numpy as np
    import _veltrix as vx
    sys.path.insert(0, sys.argv[2])
    from test_deflated_chunks import walk_scan
    folder = sys.argv[1]
    digest = hashlib.sha256()
    def add(label, data):
        digest.update(label.encode() + bytes(np.ascontiguousarray(data)))
    # 26000 x 1000 int8 of little redundancy: 25 chunks of 1048 rows, read in more than one batch.
    big = np.random.default_rng(5).integers(-128, 128, size=(26000, 1000), dtype=np.int8)
    vx.SAMScan.from_data(big, vx.SAMHeader(26000, 1, 1000, 100.0, 0, 1.0)).to_h5sam(f"{folder}/s.h5sam")
    # A dataset of 5200 x 1000 floats: 20 chunks of 262 rows, compressed in more than one batch.
    scans = [walk_scan(r, c, r) for r, c in [(4500, 1000), (700, 900)]]
    scans[1].to_h5sam(f"{folder}/t.h5sam")
    scans[0].to_h5sam(f"{folder}/u.h5sam")
    vx.SAMDataset(scans, unsupervised=True).save(f"{folder}/d.h5samd")
    vx.io.convert_h5sam_to_h5samd([f"{folder}/t.h5sam", f"{folder}/u.h5sam"], f"{folder}/c.h5samd", pad_value=2.0)
    for name, ds in [("s.h5sam", "data"), ("d.h5samd", "X"), ("c.h5samd", "X")]:
        with h5py.File(f"{folder}/{name}", "r") as f:
            d = f[ds]
            for r in range(0, d.shape[0], d.chunks[0]):
                mask, raw = d.id.read_direct_chunk((r, 0))
                add(f"{name}{r}{mask}", np.frombuffer(raw, np.uint8))
    add("eager", vx.SAMScan(f"{folder}/s.h5sam").data)
    add("lazy", vx.SAMScan(f"{folder}/s.h5sam", True).data)
    add("load", vx.SAMDataset.load(f"{folder}/c.h5samd").X)
    # 70 MB behind a user block, the same 1048 random rows in every chunk (compressed once): read from the
    # file's descriptor past the user block, inflated on many threads.
    block = np.random.default_rng(6).integers(-128, 128, size=(1048, 1000), dtype=np.int8)
    stored = zlib.compress(block.tobytes(), 3)
    with h5py.File(f"{folder}/s.h5sam", "r") as source, h5py.File(f"{folder}/ub.h5sam", "w", userblock_size=512) as f:
        source.copy("header", f)
        f["header"].attrs["scanspline"] = 70000
        ds = f.create_dataset("data", shape=(70000, 1000), dtype=np.int8, chunks=(1048, 1000), compression="gzip")
        for r in range(0, 70000, 1048):
            ds.id.write_direct_chunk((r, 0), stored)
    assert np.array_equal(vx.SAMScan(f"{folder}/ub.h5sam").data, np.tile(block, (67, 1))[:70000])
    add("user block", vx.SAMScan(f"{folder}/ub.h5sam").data)
    # Two damaged chunks: the first one in row order is reported, also behind a user block.
    for name, damaged in [("s.h5sam", (5240, 20960)), ("ub.h5sam", (67072, 69168))]:
        with h5py.File(f"{folder}/{name}", "a") as f:
            for r in damaged:
                f["data"].id.write_direct_chunk((r, 0), b"damaged" * 9)
        try:
            vx.SAMScan(f"{folder}/{name}")
        except RuntimeError as e:
            assert str(e).endswith(f"corrupt compressed chunk at row {damaged[0]} of /data"), e
            add(str(e).replace(folder, ""), b"")
    # Big-endian floats read as int8, converted in the decode threads; then two chunks hold values that int8
    # cannot hold, and the first one in row order is refused.
    with h5py.File(f"{folder}/f.h5sam", "w") as f:
        f.create_group("header").attrs.update({"nlines": 26000, "scanspline": 1, "scanlen": 100})
        f.create_dataset("data", data=big[:, :100].astype(">f4"), chunks=(1000, 100), compression="gzip")
    add("floats", vx.SAMScan(f"{folder}/f.h5sam").data)
    with h5py.File(f"{folder}/f.h5sam", "a") as f:
        f["data"][5500, 7] = 0.5
        f["data"][20500, 3] = 300
    try:
        vx.SAMScan(f"{folder}/f.h5sam")
    except RuntimeError as e:
        assert str(e).endswith("a value of /data has a fraction, which int8 cannot hold"), e
        add(str(e).replace(folder, ""), b"")
    else:
        raise AssertionError("values that int8 cannot hold were read")
    print(digest.hexdigest())
""")


def test_files_and_results_do_not_depend_on_the_thread_count(tmp_path):
    digests = set()
    for threads in [1, 2, 8]:
        folder = tmp_path / str(threads)
        folder.mkdir()
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, "-c", THREADS_CHILD, str(folder), os.path.dirname(__file__)],
                               env=env, capture_output=True, text=True, timeout=600)
        assert child.returncode == 0, child.stderr
        digests.add(child.stdout)
    assert len(digests) == 1


# ------------------------------------------------------------------------------------------ memory

# Reads a file in this process and prints how much its peak resident size (VmHWM) grew meanwhile.
MEMORY_CHILD = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    import _veltrix as vx
    def peak():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from the resident size
    before = peak()
    data = vx.SAMScan(sys.argv[1]).data
    assert data.shape == (8, 16 << 20) and np.count_nonzero(data[:, -1]) > 0
    print(peak() - before, hasattr(ctypes.CDLL(None), "__asan_init"))
""")


def test_large_chunks_are_read_a_few_at_a_time(tmp_path):
    # 8 signals of 16 MiB that do not compress, one chunk each: a read holds its output and at most
    # 64 MiB and three chunks beside it, however many threads there are.
    path = str(tmp_path / "long.h5sam")
    rows, cols = 8, 16 << 20
    data = np.random.default_rng(9).integers(-128, 128, size=(rows, cols), dtype=np.int8)
    vx.SAMScan.from_data(data, vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0)).to_h5sam(path)
    del data
    child = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path], env=dict(os.environ, OMP_NUM_THREADS="8"),
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    grown, sanitized = child.stdout.split()
    quarantine = (256 << 10) if sanitized == "True" else 0  # AddressSanitizer keeps freed blocks a while
    assert int(grown) <= (rows * cols >> 10) + (64 << 10) + 3 * (cols >> 10) + quarantine
