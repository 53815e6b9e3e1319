"""Files from outside: header attributes and datasets of unexpected or malformed types and extents."""

import struct

import h5py
import numpy as np
import pytest

import _veltrix as vx

import linked_hdf5
from helpers import exact, make_scan


def counting_scan_file(tmp_path):
    """A .h5sam file of a 2 x 3 scan of 4 samples that count from 0 to 23."""
    path = str(tmp_path / "scan.h5sam")
    make_scan(2, 3, 4, data=np.arange(24, dtype=np.int8).reshape(6, 4), tzero=5, resolution=1.0).to_h5sam(path)
    return path


CUSTOM_FLOAT = "custom float"


def custom_float():
    """A 4-byte float with an 11-bit exponent: a float type, but not IEEE."""
    t = h5py.h5t.IEEE_F32LE.copy()
    t.set_fields(31, 20, 11, 0, 20)
    t.set_ebias(1023)
    return t


def set_attribute(group, name, value):
    if name in group.attrs:
        del group.attrs[name]
    if isinstance(value, str) and value == CUSTOM_FLOAT:
        attr = h5py.h5a.create(group.id, name.encode(), custom_float(), h5py.h5s.create(h5py.h5s.SCALAR))
        attr.write(np.array(2.5, np.float32))
    else:
        group.attrs[name] = value


# (attribute, stored value, header field or extra key, value read; None: skipped)
ATTRIBUTES = [
    ("samplerate", CUSTOM_FLOAT, "samplerate", 0.0),
    ("extra_custom", CUSTOM_FLOAT, "extra_custom", None),
    ("extra_f16", np.float16(1.5), "extra_f16", 1.5),
    ("extra_long_double", np.longdouble(2.5), "extra_long_double", None),
    ("extra_complex", np.complex64(1 + 2j), "extra_complex", None),
    ("extra_opaque", np.void(b"\x01\x02"), "extra_opaque", None),
    ("resolution", np.float32(0.25), "resolution", 0.25),
    ("tzero", np.int8(-7), "tzero", -7),
    ("extra_u64", np.uint64(2**63 - 1), "extra_u64", 2**63 - 1),
    ("extra_bool", np.bool_(True), "extra_bool", 1),  # h5py stores bools as an enumeration
    ("quality", np.bool_(False), "quality", False),
    ("extra_text", "plain", "extra_text", "plain"),
]


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("name, stored, target, expected", ATTRIBUTES,
                         ids=[f"{a[0]}={a[1]!r}" for a in ATTRIBUTES])
def test_attribute_of_unexpected_type_is_read_or_skipped(tmp_path, name, stored, target, expected, mmap):
    path = counting_scan_file(tmp_path)
    with h5py.File(path, "a") as f:
        set_attribute(f["header"], name, stored)
    header = vx.SAMScan(path, mmap).header
    if target.startswith("extra_"):
        if expected is None:
            assert target not in header.extra
        else:
            assert header.extra[target] == expected
    else:
        assert getattr(header, target) == expected
    assert header.tzero == (-7 if name == "tzero" else 5)  # the other fields are read as usual


def test_skipped_attribute_does_not_stop_the_read(tmp_path):
    path = counting_scan_file(tmp_path)
    with h5py.File(path, "a") as f:
        f["header"].attrs["extra_complex"] = np.complex64(1)
    data, header, _, _ = vx.io.read_h5sam(path)
    assert header.scanspline == 3 and data.shape == (6, 4)


# --------------------------------------------------------------------------- dataset types and extents

# The int8 datatype message that our writer stores for "data" and "labels":
# class 0 (fixed-point), signed, little-endian, 1 byte, 8 bits at offset 0.
INT8_TYPE = b"\x10\x08\x00\x00\x01\x00\x00\x00\x00\x00\x08\x00"
# The same with a size of 16385 bytes: 8 bits of precision in 16385 bytes.
WIDE_INT8_TYPE = b"\x10\x08\x00\x00\x01\x40\x00\x00\x00\x00\x08\x00"


def patched(path, old, new):
    raw = open(path, "rb").read()
    assert old in raw
    with open(path, "wb") as f:
        f.write(raw.replace(old, new))
    return path


# The first release known to refuse each malformed file already in H5Dopen2, of the releases tested (1.10.8,
# where the module's own checks refuse them all, and 1.14.5); None: H5Dopen2 opens it in every one.
REFUSED_AT_OPEN_SINCE = {
    "integer type wider than its precision": (1, 14, 5),
    "extent beyond its maximum": (1, 14, 5),
    "chunk beyond its dataset": None,
}


def refused_at_open(fault):
    since = REFUSED_AT_OPEN_SINCE[fault]
    return since is not None and linked_hdf5.release() >= since


def refuses(read, prefix, text, fault):
    """`read` refuses the file with the module's own text, or with the failed open on a release of libhdf5
    that refuses the malformed object already when it is opened."""
    expected = f"{prefix}: " + ("H5Dopen2 failed" if refused_at_open(fault) else text)
    with pytest.raises(RuntimeError, match=exact(expected)):
        read()


def test_malformed_integer_type_is_refused_before_conversion(tmp_path):
    path = patched(counting_scan_file(tmp_path), INT8_TYPE, WIDE_INT8_TYPE)
    fault = "integer type wider than its precision"  # "data" and "labels" both
    refuses(lambda: vx.SAMScan(path), f"read_h5sam({path})", "unsupported datatype of /data", fault)
    refuses(lambda: vx.io.read_h5sam(path), f"read_h5sam({path})", "unsupported datatype of /data", fault)
    refuses(lambda: vx.SAMScan(path, True), f"read_h5sam_lazy({path})", "unsupported datatype of /labels", fault)


# "data" is (6, 4) with the maximum (6, 4), stored in one chunk of (6, 4) int8
# elements; the patched files claim 2^22 columns, or chunks of 4096 columns.
DATA_PATCHES = {
    "extent beyond its maximum": (struct.pack("<4Q", 6, 4, 6, 4), struct.pack("<4Q", 6, 1 << 22, 6, 4)),
    "chunk beyond its dataset": (struct.pack("<3I", 6, 4, 1), struct.pack("<3I", 6, 4096, 1)),
}


@pytest.mark.parametrize("fault", DATA_PATCHES)
def test_malformed_data_layout_is_refused(tmp_path, fault):
    old, new = DATA_PATCHES[fault]
    path = counting_scan_file(tmp_path)
    assert open(path, "rb").read().count(old) == 1
    patched(path, old, new)
    # io.read_h5sam: the eager scan compares the extents with the header before anything else.
    refuses(lambda: vx.io.read_h5sam(path), f"read_h5sam({path})", f"{fault} in /data", fault)
    if refused_at_open(fault):  # the lazy open opens "data" too
        refuses(lambda: vx.SAMScan(path, True), f"read_h5sam_lazy({path})", "H5Dopen2 failed", fault)
        return
    lazy = vx.SAMScan(path, True)
    with pytest.raises(RuntimeError, match=exact(f"load({path}): {fault} in /data")):
        lazy.load()
    assert not lazy.loaded


def test_float_matrices_must_be_ieee(tmp_path):
    path = str(tmp_path / "floats.h5samd")
    with h5py.File(path, "w") as f:
        h5py.h5d.create(f.id, b"X", custom_float(), h5py.h5s.create_simple((2, 3))).write(
            h5py.h5s.ALL, h5py.h5s.ALL, np.ones((2, 3), np.float32), mtype=h5py.h5t.NATIVE_FLOAT)
    with pytest.raises(RuntimeError, match=exact(f"read_h5samd({path}): unsupported datatype of /X")):
        vx.SAMDataset.load(path)
    with h5py.File(path, "w") as f:
        f["X"] = np.full((2, 3), 1.5, np.float16)  # IEEE binary16 converts exactly
    np.testing.assert_array_equal(vx.SAMDataset.load(path).X, np.full((2, 3), 1.5, np.float32))
