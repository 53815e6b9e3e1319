"""Files of other tools that store values in types other than the module's own: the readers give the file's
values or an error, never a clamped, truncated or padded value, and no crash."""

import math
import os
import re
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

import _veltrix as vx

import linked_hdf5
from helpers import exact

ROWS, COLS = 3, 2


def h5py_scan_file(path, data=None, chunked=True, fill=None, **datasets):
    """A scan written by h5py: "data" as given (ROWS x COLS), deflated in one-row chunks or contiguous,
    and any other datasets as given."""
    data = np.zeros((ROWS, COLS), np.int8) if data is None else data
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        for name, value in [("nlines", data.shape[0]), ("scanspline", 1), ("scanlen", data.shape[1])]:
            g.attrs[name] = np.int64(value)
        layout = dict(chunks=(1, data.shape[1]), compression="gzip") if chunked else {}
        if fill is None:
            f.create_dataset("data", data=data, **layout)
        else:  # the first row never written: it reads as the fill value
            ds = f.create_dataset("data", shape=data.shape, dtype=data.dtype, fillvalue=fill, **layout)
            ds[1:] = data[1:]
        for name, values in datasets.items():
            f.create_dataset(name, data=values)
    return path


def h5py_dataset_file(path, **datasets):
    """A .h5samd file written by h5py: a small valid one, with the datasets given in place of its own."""
    contents = {"X": np.zeros((2, 3), np.float32), "labels": np.array([0, 0], np.int8),
                "label_names": np.array([b"healthy"]), "cube_shapes": np.array([[1, 2]], np.int32),
                "cube_resolutions": np.array([1.0]), "scanlens": np.array([3], np.int32)}
    contents.update(datasets)
    with h5py.File(path, "w") as f:
        for name, values in contents.items():
            f.create_dataset(name, data=values, chunks=values.shape if name == "X" else None,
                             compression="gzip" if name == "X" else None)
        f.create_dataset("unsupervised", data=np.uint8(0))
    return path


def scan_readers(path):
    lazy = lambda: vx.SAMScan(path, True).data  # noqa: E731
    return {"eager": lambda: vx.SAMScan(path).data, "io": lambda: vx.io.read_h5sam(path)[0], "lazy": lazy}


def prefixes(path, reader):
    return {"eager": f"read_h5sam({path})", "io": f"read_h5sam({path})", "lazy": f"load({path})",
            "lazy open": f"read_h5sam_lazy({path})", "load": f"read_h5samd({path})"}[reader]


HALF_WHOLE = np.array([[3, -4], [0, 100], [-128, 127]], np.float16)

# (stored values of "data", what every reader gives: an array, or the text after the prefix)
DATA = {
    "int16 out of range": (np.array([[300, -300], [127, -128], [1000, 5]], np.int16),
                           "a value of /data is out of the range of int8"),
    "uint8 above 127": (np.array([[200, 1], [2, 3], [4, 5]], np.uint8), "a value of /data is out of the range of int8"),
    "float32 with a fraction": (np.array([[1.5, 2], [3, 4], [5, 6]], np.float32),
                                "a value of /data has a fraction, which int8 cannot hold"),
    "float32 NaN": (np.array([[np.nan, 2], [3, 4], [5, 6]], np.float32),
                    "a value of /data is not a number, which int8 cannot hold"),
    "float32 infinity": (np.array([[np.inf, 2], [3, 4], [5, 6]], np.float32),
                         "a value of /data is out of the range of int8"),
    "int16 in range": (np.array([[127, -128], [0, 5], [-7, 9]], np.int16), None),
    "uint8 in range": (np.array([[127, 0], [1, 5], [7, 9]], np.uint8), None),
    "int32 in range": (np.array([[127, -128], [0, 5], [-7, 9]], np.int32), None),
    "whole float32": (np.array([[3, -4], [0, 100], [-128, 127]], np.float32), None),
    "whole big-endian float64": (np.array([[3, -4], [0, 100], [-128, 127]], ">f8"), None),
    "whole float16": (HALF_WHOLE, None),
    "big-endian int16 in range": (np.array([[3, -4], [0, 100], [-128, 127]], ">i2"), None),
}


@pytest.mark.parametrize("chunked", [True, False], ids=["decoded by the module", "read by HDF5"])
@pytest.mark.parametrize("case", DATA)
def test_samples_of_other_types(tmp_path, case, chunked):
    values, refusal = DATA[case]
    path = h5py_scan_file(str(tmp_path / "s.h5sam"), values, chunked)
    for reader, read in scan_readers(path).items():
        if refusal is None:
            np.testing.assert_array_equal(read(), values.astype(np.int8), err_msg=reader, strict=True)
        else:
            with pytest.raises(RuntimeError, match=exact(f"{prefixes(path, reader)}: {refusal}")):
                read()


# (fill value of an int16 "data", whether its first row, a chunk of its own, is written, what every reader gives: the
# values or the text after the prefix): the fill value is checked where an element reads it, and only there
FILLS = {
    "out of range, read": (300, False, "the fill value of /data: a value of /data is out of the range of int8"),
    "in range, read": (-9, False, [[-9, -9], [1, 2], [3, 4]]),
    "out of range, never read": (1000, True, [[0, 0], [1, 2], [3, 4]]),
}


@pytest.mark.parametrize("case", FILLS)
def test_fill_value_of_another_type(tmp_path, case):
    fill, first_row_written, expected = FILLS[case]
    values = np.array([[0, 0], [1, 2], [3, 4]], np.int16)
    path = h5py_scan_file(str(tmp_path / "s.h5sam"), values, fill=fill)
    if first_row_written:
        with h5py.File(path, "a") as f:
            f["data"][0] = values[0]
    for reader, read in scan_readers(path).items():
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=exact(f"{prefixes(path, reader)}: {expected}")):
                read()
        else:
            np.testing.assert_array_equal(read(), np.array(expected, np.int8), err_msg=reader, strict=True)


# (dataset, stored values, what the scan readers give: the values as the module holds them, or the refusal)
VECTORS = {
    "labels int16 out of range": ("labels", np.array([-256, 0, 1], np.int16),
                                  "a value of /labels is out of the range of int8"),
    "labels int16 in range": ("labels", np.array([-1, 0, 1], np.int16), np.array([-1, 0, 1], np.int8)),
    "starts int64 out of range": ("starts", np.array([2**40, 0, 1], np.int64),
                                  "a value of /starts is out of the range of int32"),
    "starts float with a fraction": ("starts", np.array([2.5, 0, 1]), "a value of /starts has a fraction, which "
                                                                       "int32 cannot hold"),
    "starts uint16 in range": ("starts", np.array([65535, 0, 1], np.uint16), np.array([65535, 0, 1], np.int32)),
}


@pytest.mark.parametrize("case", VECTORS)
def test_vectors_of_other_types(tmp_path, case):
    name, stored, expected = VECTORS[case]
    path = h5py_scan_file(str(tmp_path / "s.h5sam"), **{name: stored})
    get = (lambda s: s.labels) if name == "labels" else (lambda s: s.starts)  # noqa: E731
    for reader, read in {"eager": lambda: vx.SAMScan(path), "lazy open": lambda: vx.SAMScan(path, True)}.items():
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=exact(f"{prefixes(path, reader)}: {expected}")):
                read()
        else:
            np.testing.assert_array_equal(get(read()), expected, err_msg=reader, strict=True)


# (dataset, stored values, the refusal, or None: read as the module holds them)
DATASET_PARTS = {
    "cube_shapes int64 out of range": ("cube_shapes", np.array([[2**40, 2]], np.int64),
                                       "a value of /cube_shapes is out of the range of int32"),
    "cube_shapes int64 in range": ("cube_shapes", np.array([[1, 2]], np.int64), None),
    "X int32 that float32 rounds": ("X", np.array([[16777217, 0, 0], [0, 0, 0]], np.int32),
                                    "a value of /X loses precision in float32"),
    "X float64 beyond float32": ("X", np.array([[1e300, 0, 0], [0, 0, 0]]), "a value of /X is out of the range of "
                                                                             "float32"),
    "X float64 infinities and NaN": ("X", np.array([[np.inf, -np.inf, np.nan], [0.5, 0, 0]]), None),
    "X int16": ("X", np.array([[1, -2, 3], [4, 5, 6]], np.int16), None),
}


@pytest.mark.parametrize("case", DATASET_PARTS)
def test_dataset_parts_of_other_types(tmp_path, case):
    name, stored, refusal = DATASET_PARTS[case]
    path = h5py_dataset_file(str(tmp_path / "d.h5samd"), **{name: stored})
    for reader, read in {"load": lambda: vx.SAMDataset.load(path), "io": lambda: vx.io.read_h5samd(path)}.items():
        if refusal is not None:
            with pytest.raises(RuntimeError, match=exact(f"read_h5samd({path}): {refusal}")):
                read()
            continue
        d = read()
        if name == "X":
            np.testing.assert_array_equal(d.X, stored.astype(np.float32), err_msg=reader)
        else:
            assert d.cube_shapes == [tuple(row) for row in stored.tolist()], reader


# Edge values and what each reads as in each kind of target: OK (NumPy's own conversion of the stored value) or
# the refusal. Every value reads into float64 as NumPy converts it. ROUNDED: a float rounds to the nearest float32
# (ties to even), an integer that float32 cannot hold is refused.
OK, RANGE, FRACTION, NAN, ROUNDED = "ok", "is out of the range of {}", "has a fraction, which {} cannot hold", \
    "is not a number, which {} cannot hold", "rounded"
FLOAT32_MAX = float(np.finfo(np.float32).max)
PAYLOAD_NAN = "NaN with a payload"  # float16's quiet NaN with its lowest payload bit set, in each float type
EDGES = [  # (value, into int8, into int32, into float32)
    (0.5, FRACTION, FRACTION, OK),
    (-0.5, FRACTION, FRACTION, OK),
    (0.1, FRACTION, FRACTION, OK),
    (-0.0, OK, OK, OK),
    (-(3 * 2**-24), FRACTION, FRACTION, OK),  # a negative subnormal of float16
    (127, OK, OK, OK),
    (128, RANGE, OK, OK),
    (-129, RANGE, OK, OK),
    (2**24, RANGE, OK, OK),
    (2**24 + 1, RANGE, OK, ROUNDED),
    (2**31, RANGE, RANGE, OK),
    (1 + 2**-24, FRACTION, FRACTION, OK),
    (2**-150, FRACTION, FRACTION, OK),
    (FLOAT32_MAX, RANGE, RANGE, OK),
    (FLOAT32_MAX * (1 + 2**-24), RANGE, RANGE, RANGE),  # NumPy rounds it to an infinity
    (np.inf, RANGE, RANGE, OK),
    (-np.inf, RANGE, RANGE, OK),
    (PAYLOAD_NAN, NAN, NAN, OK),
]
STORED_TYPES = [np.dtype(order + code) for code in ["f2", "f4", "f8", "i2", "u2", "i4", "u4", "i8", "u8"]
                for order in "<>"]


def stored_value(value, dtype):
    """The edge value in the stored type, or None where that type does not hold it. 0.1, which no binary float
    holds, is stored as the float nearest to it."""
    if value is PAYLOAD_NAN:
        return np.array(0x7E01, np.uint16).view(np.float16).astype(dtype) if dtype.kind == "f" else None
    if dtype.kind == "f":
        with np.errstate(over="ignore"):
            v = np.array(value, dtype)
        return v if float(v) == value or value == 0.1 else None
    info = np.iinfo(dtype)
    return np.array(value, dtype) if float(value).is_integer() and info.min <= value <= info.max else None


def shown(result):
    return f"{result!r} (bytes {result.tobytes().hex()})" if isinstance(result, np.ndarray) else repr(result)


def scan_target(name):
    def read(path, values):
        h5py_scan_file(path, **{name: values})
        return getattr(vx.SAMScan(path), name)
    return read


def dataset_target(name, dtype):
    def read(path, values):
        h5py_dataset_file(path, **{name: values})
        return np.array(getattr(vx.SAMDataset.load(path), name), dtype)
    return read


# (dataset, its type in the module, the column of EDGES, how a file holds one edge value, the reader); "data" and
# "X" are chunked and deflated (decoded by the module), the others contiguous (read by HDF5)
TARGETS = {
    "data": (np.int8, 1, lambda v: np.pad(v.reshape(1, 1), ((0, ROWS - 1), (0, COLS - 1))), scan_target("data")),
    "labels": (np.int8, 1, lambda v: np.pad(v.reshape(1), (0, ROWS - 1)), scan_target("labels")),
    "starts": (np.int32, 2, lambda v: np.pad(v.reshape(1), (0, 2)), scan_target("starts")),
    "cube_shapes": (np.int32, 2, lambda v: np.stack([v, np.ones_like(v)]).reshape(1, 2),
                    dataset_target("cube_shapes", np.int32)),
    "X": (np.float32, 3, lambda v: np.pad(v.reshape(1, 1), ((0, 1), (0, 2))), dataset_target("X", np.float32)),
    "cube_resolutions": (np.float64, None, lambda v: v.reshape(1), dataset_target("cube_resolutions", np.float64)),
}


@pytest.mark.parametrize("dtype", STORED_TYPES, ids=lambda d: d.str)
@pytest.mark.parametrize("target", TARGETS)
def test_edge_values_read_as_numpy_converts_them_or_are_refused(tmp_path, target, dtype):
    memory_type, column, holding, read = TARGETS[target]
    wrong = []
    for i, edge in enumerate(EDGES):
        value = stored_value(edge[0], dtype)
        if value is None:
            continue
        stored = holding(value)
        outcome = OK if column is None else edge[column]
        if outcome == ROUNDED:
            outcome = OK if dtype.kind == "f" else "loses precision in {}"
        path = str(tmp_path / f"{i}.{'h5sam' if target in ('data', 'labels', 'starts') else 'h5samd'}")
        try:
            got = read(path, stored)
        except RuntimeError as e:
            got = str(e).partition(": ")[2]
        if outcome == OK:
            with np.errstate(over="ignore", invalid="ignore"):
                expected = stored.astype(memory_type)
            if not (isinstance(got, np.ndarray) and got.dtype == expected.dtype and got.shape == expected.shape
                    and got.tobytes() == expected.tobytes()):
                wrong.append(f"{edge[0]}: {shown(got)}, not {shown(expected)}")
        else:
            refusal = f"a value of /{target} " + outcome.format(np.dtype(memory_type).name)
            if not isinstance(got, str) or got != refusal:
                wrong.append(f"{edge[0]}: {shown(got)}, not refused: {refusal}")
    assert not wrong, "\n".join(wrong)


# (dataset, shape, layout): big-endian int16 values that HDF5 reads in slabs of at most 16 MiB, each converted by
# the module, which span part of a row, whole rows, or whole planes of chunks (HDF5 decodes those of rank 3)
SLABS = {
    "parts of rows": ("data", (2, 9_000_000), {}),
    "whole rows": ("data", (3000, 3000), {}),
    "planes of chunks": ("labels", (300, 200, 150), dict(chunks=(7, 200, 150), compression="gzip")),
}


@pytest.mark.parametrize("case", SLABS)
def test_values_that_hdf5_reads_are_converted_slab_by_slab(tmp_path, case):
    name, shape, layout = SLABS[case]
    values = np.random.default_rng(4).integers(-128, 128, size=shape).astype(">i2")
    path = h5py_scan_file(str(tmp_path / "s.h5sam"), values if name == "data" else None, chunked=False)
    with h5py.File(path, "a") as f:
        if name != "data":
            f.create_dataset(name, data=values, **layout)
    np.testing.assert_array_equal(np.asarray(getattr(vx.SAMScan(path), name)).reshape(shape), values.astype(np.int8))
    with h5py.File(path, "a") as f:
        f[name][(-1,) * len(shape)] = 300  # in the last slab
    with pytest.raises(RuntimeError, match=exact(f"read_h5sam({path}): a value of /{name} is out of the range of int8")):
        vx.SAMScan(path)


def test_refusals_print_nothing(tmp_path, capfd):
    refused = [h5py_scan_file(str(tmp_path / "decoded.h5sam"), np.full((ROWS, COLS), 300, np.int16)),
               h5py_scan_file(str(tmp_path / "contiguous.h5sam"), np.full((ROWS, COLS), 0.5), chunked=False),
               h5py_scan_file(str(tmp_path / "fill.h5sam"), np.ones((ROWS, COLS), np.int16), fill=300),
               h5py_dataset_file(str(tmp_path / "d.h5samd"), X=np.full((2, 3), 2**24 + 1, np.int32))]
    capfd.readouterr()
    for path in refused:
        with pytest.raises(RuntimeError, match="a value of"):
            (vx.SAMDataset.load if path.endswith(".h5samd") else vx.SAMScan)(path)
    assert capfd.readouterr().err == ""


def space_padded(width):
    t = h5py.h5t.C_S1.copy()
    t.set_size(width)
    t.set_strpad(h5py.h5t.STR_SPACEPAD)
    return h5py.Datatype(t)


def test_space_padded_strings_lose_their_padding(tmp_path):
    path = h5py_scan_file(str(tmp_path / "s.h5sam"), labels=np.array([0, 1, 1], np.int8))
    with h5py.File(path, "a") as f:
        f.create_dataset("label_names", data=np.array([b"healthy ", b"crack   "]), dtype=space_padded(8))
        f["header"].attrs.create("mode", np.array(b"pulse   "), dtype=space_padded(8))
        f["header"].attrs.create("cellid", np.array(b" c7  "), dtype=space_padded(5))
    for reader, scan in {"eager": vx.SAMScan(path), "lazy": vx.SAMScan(path, True)}.items():
        assert list(scan.label_names) == ["healthy", "crack"], reader
        assert scan.samlabels.name_to_value("crack") == 1, reader
        assert (scan.header.mode, scan.header.cellid) == ("pulse", " c7"), reader


def test_header_attributes_of_other_types_read_as_numpy_converts_them(tmp_path):
    payload_nan = np.array(0x7FC00123, np.uint32).view(np.float32)
    stored = {"int": np.array(-7, ">i8"), "uint": np.array(2**31, ">u4"), "nan": payload_nan.astype(">f4"),
              "subnormal": np.array(5e-324, ">f8"), "flag": np.bool_(True)}
    path = h5py_scan_file(str(tmp_path / "s.h5sam"))
    with h5py.File(path, "a") as f:
        for name, value in stored.items():
            f["header"].attrs[name] = value
        assert f["header"].attrs.get_id("nan").get_type().get_order() == h5py.h5t.ORDER_BE
    for mmap in [False, True]:
        extra = vx.SAMScan(path, mmap).header.extra
        assert np.array(extra.pop("nan")).tobytes() == payload_nan.astype(np.float64).tobytes()
        assert extra == {"int": -7, "uint": 2**31, "subnormal": 5e-324, "flag": 1}


@pytest.mark.parametrize("order", ["<", ">"], ids=["little-endian", "big-endian"])
def test_float16_header_attributes_read_exactly(tmp_path, order):
    # float16 holds 62.5, 2^-14 (its smallest normal), 2^-24 (its smallest subnormal) and -0.0 exactly.
    stored = {"samplerate": 62.5, "resolution": 2.0**-14, "gain": 1.5, "tiny": -(2.0**-24), "zero": -0.0}
    path = h5py_scan_file(str(tmp_path / "s.h5sam"))
    with h5py.File(path, "a") as f:
        for name, value in stored.items():
            f["header"].attrs[name] = np.array(value, order + "f2")
        assert f["header"].attrs.get_id("gain").get_type().get_size() == 2
    for mmap in [False, True]:
        header = vx.SAMScan(path, mmap).header
        extra = header.extra
        got = {"samplerate": header.samplerate, "resolution": header.resolution, **extra}
        assert got == stored and all(type(v) is float for v in extra.values()), f"mmap={mmap}: {got}"
        assert math.copysign(1.0, extra["zero"]) == -1.0, f"mmap={mmap}: -0.0 lost its sign"


@pytest.mark.parametrize("mmap", [False, True])
def test_unsigned_attribute_beyond_int64_is_refused(tmp_path, mmap):
    path = h5py_scan_file(str(tmp_path / "s.h5sam"))
    with h5py.File(path, "a") as f:
        f["header"].attrs["big"] = np.uint64(2**64 - 1)
    prefix = f"read_h5sam_lazy({path})" if mmap else f"read_h5sam({path})"
    with pytest.raises(RuntimeError, match=exact(f"{prefix}: the header attribute big holds 18446744073709551615, "
                                                 "which int64 cannot hold")):
        vx.SAMScan(path, mmap)


def test_filter_this_hdf5_lacks_is_named(tmp_path):
    path = str(tmp_path / "s.h5sam")
    with h5py.File(h5py_scan_file(path), "a") as f:
        del f["data"]
        f.create_dataset("data", data=np.ones((ROWS, COLS), np.int8), compression="lzf")  # h5py's own filter
    text = "/data needs filter 32000 (lzf), which neither the module nor this libhdf5 can undo"
    for reader, read in scan_readers(path).items():
        with pytest.raises(RuntimeError, match=exact(f"{prefixes(path, reader)}: {text}")):
            read()


def filter_names(path, name):
    with h5py.File(path, "r") as f:
        dcpl = f[name].id.get_create_plist()
        return [f"{code} ({label.decode()})" for code, _, _, label in map(dcpl.get_filter, range(dcpl.get_nfilters()))]


# Filters that HDF5 undoes for the module, scale-offset and deflate: a read that fails in them names them.
SCALE_OFFSET = {
    # Its chunk is no zlib stream: HDF5's pipeline fails on every release.
    "scale-offset and deflate, a chunk damaged": dict(values=np.ones((ROWS, COLS), np.int8), gzip=True),
    # int8 values that use every bit: libhdf5 1.14.5 fails to undo the scale-offset filter, 1.10.8 reads them.
    "scale-offset on every bit of int8": dict(values=np.array([[-128, 127], [0, -1], [64, -65]], np.int8),
                                              gzip=False),
}


@pytest.mark.parametrize("case", SCALE_OFFSET)
def test_filters_hdf5_fails_to_undo_are_named(tmp_path, case):
    spec = SCALE_OFFSET[case]
    path = str(tmp_path / "s.h5sam")
    with h5py.File(h5py_scan_file(path), "a") as f:
        del f["data"]
        ds = f.create_dataset("data", data=spec["values"], chunks=(ROWS, COLS), scaleoffset=0,
                              compression="gzip" if spec["gzip"] else None)
        if spec["gzip"]:
            ds.id.write_direct_chunk((0, 0), b"no zlib stream")
    names = filter_names(path, "data")
    assert names == ["6 (scaleoffset)"] + ["1 (deflate)"] * spec["gzip"]
    text = f"HDF5 failed to undo filter{'s' * (len(names) > 1)} {', '.join(names)} of /data"
    release = linked_hdf5.release()
    if spec["gzip"] or release == (1, 14, 5):
        fails = True
    else:  # measured on 1.10.8; a release measured on neither may do either
        fails = False if release[:2] == (1, 10) else None
    for reader, read in scan_readers(path).items():
        if fails is not False:
            try:
                got = read()
            except RuntimeError as e:
                assert re.fullmatch(exact(f"{prefixes(path, reader)}: {text}"), str(e)), f"{reader}: {e}"
                continue
            assert fails is None, f"{reader}: read, though libhdf5 {linked_hdf5.release()} fails to"
        else:
            got = read()
        np.testing.assert_array_equal(got, spec["values"], err_msg=reader)


# Reads a scan the module wrote, then one whose header a newer HDF5 wrote (h5py's bools with libver "v112" are
# enumerations of a datatype version that libhdf5 1.10 cannot decode), and prints what came of it.
NEWER_ATTRIBUTE_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import _veltrix as vx
    plain, newer = sys.argv[1:]
    vx.SAMScan.from_data(np.zeros((6, 4), np.int8), vx.SAMHeader(3, 2, 4, 100.0, 0, 1.0)).to_h5sam(plain)
    vx.SAMScan(plain)
    try:
        print(vx.SAMScan(newer).header.extra)
    except RuntimeError as e:
        print(e)
""")


def test_attribute_of_a_newer_hdf5_is_read_or_refused(tmp_path):
    newer = str(tmp_path / "newer.h5sam")
    with h5py.File(newer, "w", libver=("v112", "v112")) as f:
        g = f.create_group("header")
        for name, value in [("nlines", 3), ("scanspline", 2), ("scanlen", 4)]:
            g.attrs[name] = np.int64(value)
        g.attrs["mode"] = "pulse"
        g.attrs["flag"] = np.bool_(True)
        f.create_dataset("data", data=np.zeros((6, 4), np.int8))
    child = subprocess.run([sys.executable, "-c", NEWER_ATTRIBUTE_CHILD, str(tmp_path / "plain.h5sam"), newer],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, f"the reading child died ({child.returncode}):\n{child.stderr}"
    release = linked_hdf5.release()
    if release >= (1, 12, 0):
        assert child.stdout.strip() == "{'flag': 1}"
    else:
        version = ".".join(map(str, release))
        assert child.stdout.strip() == (f"read_h5sam({newer}): the header attribute flag of /header needs a newer "
                                        f"HDF5: its datatype is of version 4, which libhdf5 {version} cannot read")
