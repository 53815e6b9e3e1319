"""Readers on files of other making: objects kept in other files, the filter layouts that h5py writes and
pipelines of shuffle, deflate and Fletcher-32 in other orders, their damaged chunks, chunks that were never
written, and samples that do not fit their header."""

import ctypes
import ctypes.util
import os
import struct
import zlib

import h5py
import numpy as np
import pytest

import _veltrix as vx
from file_surgery import bomb_stream, move_behind_user_block
from helpers import make_scan, save_unsupervised_dataset
from linked_hdf5 import chunk_index_type
from reading_child import READERS, job, read_and_check

ROWS, COLS, CHUNK = 40, 24, 16  # chunks at rows 0, 16 and 32; the last one is an edge chunk of 8 rows
PART = 10  # columns of a chunk that is not whole rows: chunks at columns 0, 10 and 20 (an edge chunk of 4)
SCAN_VALUES = np.random.default_rng(21).integers(-100, 100, (ROWS, COLS)).astype(np.int8)
OTHER_VALUES = np.random.default_rng(22).integers(-100, 100, (ROWS, COLS)).astype(np.int8)
MATRIX_VALUES = np.random.default_rng(23).standard_normal((ROWS, COLS)).astype(np.float32)
LABELS = np.array([i % 3 for i in range(ROWS)], np.int8)
NAMES = ["healthy", "crack", "void", "delam"]
STARTS = np.array([5 * i - 3 for i in range(ROWS)], np.int32)
ALL_SKIPPED = 0xFFFFFFFF  # a chunk's filter mask with every filter skipped
GROWTH_BOUND_KIB = 64 << 10
BOMB_CPU_SECONDS = 1.0  # what reading a layout's bombs may cost, all threads together
BOMB_WALL_SECONDS = 10  # how long one bomb's read may take on a loaded machine: one that blocks fails here


def write_scan(path, values=SCAN_VALUES, labels=LABELS):
    """Writes a scan of one line of `values`, with its labels and STARTS, to path; returns path."""
    make_scan(1, ROWS, COLS, data=values, labels=labels, names=NAMES, starts=STARTS, resolution=1.0).to_h5sam(path)
    return path


def zero_chunk_size(path, name, offset):
    """Sets the size in the v1 B-tree key of the chunk at `offset` to 0: the key before the child address holds
    the size (4 bytes), the filter mask (4) and the offsets of every dimension and of the element (8 each)."""
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord(offset)
        base = f.userblock_size  # h5py reports file offsets; the index holds addresses after the user block
    key = 8 + 8 * (len(offset) + 1)
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    address = struct.pack("<Q", info.byte_offset - base)
    assert raw.count(address) == 1
    at = raw.find(address)
    assert struct.unpack_from(f"<II{len(offset) + 1}Q", raw, at - key) == (info.size, info.filter_mask, *offset, 0)
    struct.pack_into("<I", raw, at - key, 0)
    with open(path, "r+b") as f:
        f.write(raw)
    with h5py.File(path, "r") as f:
        assert f[name].id.get_chunk_info_by_coord(offset).size == 0


# ------------------------------------------------------------------------------------------ HDF5's filters

def fletcher32(data):
    """HDF5's Fletcher-32 of `data`, as the 4 little-endian bytes its filter appends: 16-bit big-endian
    words, both sums folded to 16 bits after every block of 360 words, an odd last byte as a high byte."""
    words = np.frombuffer(data, ">u2", len(data) // 2).astype(np.int64)
    sum1 = sum2 = 0
    fold = lambda s: (s & 0xFFFF) + (s >> 16)
    for first in range(0, len(words), 360):
        block = words[first:first + 360]
        n = len(block)
        # word k of the block adds sum1 so far to sum2: the sums of 360 words cannot wrap 32 bits
        sum2 = fold((sum2 + n * sum1 + int(np.dot(np.arange(n, 0, -1), block))) & 0xFFFFFFFF)
        sum1 = fold((sum1 + int(block.sum())) & 0xFFFFFFFF)
    if len(data) % 2:
        sum1 += data[-1] << 8
        sum2 += sum1
        sum1, sum2 = fold(sum1), fold(sum2)
    return struct.pack("<I", (fold(sum2) << 16) | fold(sum1))


def shuffle(raw, size):
    """HDF5's shuffle: the first bytes of every element, then the second ones, ...; a remainder stays."""
    n = len(raw) // size
    if size <= 1 or n <= 1:
        return raw
    return np.frombuffer(raw, np.uint8, n * size).reshape(n, size).T.tobytes() + raw[n * size:]


def unshuffle(raw, size):
    n = len(raw) // size
    if size <= 1 or n <= 1:
        return raw
    return np.frombuffer(raw, np.uint8, n * size).reshape(size, n).T.tobytes() + raw[n * size:]


class Pipeline:
    """The filters of a dataset in the order that HDF5 applies them when it writes (shuffle, deflate and
    Fletcher-32 in any order and number, a shuffle of any element size), to decode and encode its stored
    chunks as HDF5 does; bit i of a chunk's filter mask skips filter i."""

    def __init__(self, ds):
        dcpl = ds.id.get_create_plist()
        self.filters = [dcpl.get_filter(i)[::2] for i in range(dcpl.get_nfilters())]  # (code, client values)
        assert {code for code, _ in self.filters} <= {h5py.h5z.FILTER_SHUFFLE, h5py.h5z.FILTER_DEFLATE,
                                                      h5py.h5z.FILTER_FLETCHER32}

    def active(self, mask):
        return [(code, values) for i, (code, values) in enumerate(self.filters) if not mask & (1 << i)]

    def decode(self, stored, mask):
        """The chunk's bytes; every checksum that HDF5 wrote must equal this test's."""
        for code, values in reversed(self.active(mask)):
            if code == h5py.h5z.FILTER_FLETCHER32:
                assert fletcher32(stored[:-4]) == stored[-4:], "HDF5's Fletcher-32 and this test's differ"
                stored = stored[:-4]
            elif code == h5py.h5z.FILTER_DEFLATE:
                stored = zlib.decompress(stored)
            else:
                stored = unshuffle(stored, values[0])
        return stored

    def encode(self, raw, mask, alter=lambda b: b, stream=None, wrong_first_checksum=False, first_deflate=None):
        """`raw` through the filters that `mask` keeps, in the pipeline's order. `alter` changes the bytes that
        the first of them other than a shuffle gets (the bytes as they end if there is none), so that the chunk
        decodes to other bytes with every checksum right; `stream` replaces the deflate stream;
        `wrong_first_checksum` spoils the first Fletcher-32 alone: the filters after it encode it as it is;
        `first_deflate` makes the first deflate's stream from its bytes."""
        out, altered, spoil = raw, False, wrong_first_checksum
        for code, values in self.active(mask):
            if code == h5py.h5z.FILTER_SHUFFLE:
                out = shuffle(out, values[0])
                continue
            if not altered:
                out, altered = alter(out), True
            if code == h5py.h5z.FILTER_DEFLATE:
                if first_deflate is not None:
                    out, first_deflate = first_deflate(out), None
                    continue
                out = stream if stream is not None else zlib.compress(out, 6)
            else:
                checksum = fletcher32(out)
                if spoil:
                    checksum, spoil = struct.pack("<I", (struct.unpack("<I", checksum)[0] + 1) & 0xFFFFFFFF), False
                out = out + checksum
        assert not spoil, "no Fletcher-32 to spoil"
        return out if altered else alter(out)


# ------------------------------------------------------------------------------------------ files pointing elsewhere

@pytest.fixture
def other_files(tmp_path):
    """Files that the hostile files point at, of other values than those of the files they are in: raw int8
    and float32 values, a scan and a dataset."""
    folder = tmp_path / "elsewhere"
    folder.mkdir()
    paths = {"int8": str(folder / "values.bin"), "float32": str(folder / "values-f4.bin"),
             "scan": write_scan(str(folder / "other.h5sam"), OTHER_VALUES, (LABELS + 1) % 3)}
    OTHER_VALUES.tofile(paths["int8"])
    OTHER_VALUES.astype(np.float32).tofile(paths["float32"])
    paths["dataset"] = save_unsupervised_dataset(str(folder / "other.h5samd"), paths["scan"], MATRIX_VALUES)
    with h5py.File(paths["dataset"], "a") as f:
        f["labels"][...] = 2
    return paths


def external_storage(f, name, other):
    values = f[name][()]
    del f[name]
    raw = other["int8" if values.dtype == np.int8 else "float32"]
    f.create_dataset(name, values.shape, values.dtype, external=[(raw, 0, values.nbytes)])


def external_link(f, name, other):
    del f[name]
    f[name] = h5py.ExternalLink(other["scan" if f.filename.endswith(".h5sam") else "dataset"], "/" + name)


def virtual(f, name, other):
    shape, dtype = f[name].shape, f[name].dtype
    del f[name]
    layout = h5py.VirtualLayout(shape, dtype)
    layout[:] = h5py.VirtualSource(other["scan" if f.filename.endswith(".h5sam") else "dataset"], name, shape)
    f.create_virtual_dataset(name, layout)


def soft_link(f, name, other):
    f.create_group("stored")
    f.move(name, "stored/" + name)
    f[name] = h5py.SoftLink("/stored/" + name)


def soft_link_through_external_link(f, name, other):
    del f[name]
    f["elsewhere"] = h5py.ExternalLink(other["scan"], "/")
    f[name] = h5py.SoftLink("/elsewhere/" + name)


# (how the object is kept, the file, the object, what every reader raises: None for the values, "" for any text).
# The lazy open refuses what it opens: "data", "header", "labels".
FOREIGN = {
    "external raw storage of data": (external_storage, "scan", "data", "/data keeps its values in external files"),
    "external link to data": (external_link, "scan", "data", "/data is an external link to another file"),
    "virtual data": (virtual, "scan", "data", "/data is a virtual dataset"),
    "soft link to data in the file": (soft_link, "scan", "data", None),
    "soft link to data through an external link": (soft_link_through_external_link, "scan", "data", ""),
    "external link to the header": (external_link, "scan", "header", "/header is an external link to another file"),
    "external link to labels": (external_link, "scan", "labels", "/labels is an external link to another file"),
    "external raw storage of X": (external_storage, "dataset", "X", "/X keeps its values in external files"),
    "external link to X": (external_link, "dataset", "X", "/X is an external link to another file"),
    "virtual X": (virtual, "dataset", "X", "/X is a virtual dataset"),
    "external link to the labels of a dataset": (external_link, "dataset", "labels",
                                                 "/labels is an external link to another file"),
}


@pytest.mark.parametrize("case", FOREIGN)
def test_objects_kept_in_other_files(tmp_path, other_files, case):
    keep, kind, name, text = FOREIGN[case]
    path = write_scan(str(tmp_path / "s.h5sam"))
    if kind == "dataset":
        path = save_unsupervised_dataset(str(tmp_path / "d.h5samd"), path, MATRIX_VALUES)
    with h5py.File(path, "a") as f:
        keep(f, name, other_files)
    # The file is built right: h5py follows it to the other file's values (to its own, for a soft link).
    with h5py.File(path, "r") as f:
        if keep is external_link:
            assert isinstance(f.get(name, getlink=True), h5py.ExternalLink)
        if name == "header":
            assert f[name].attrs["scanlen"] == COLS
        else:
            with h5py.File(other_files[kind], "r") as other:
                elsewhere = other[name][()]
            own = {"data": SCAN_VALUES, "X": SCAN_VALUES.astype(np.float32),
                   "labels": LABELS if kind == "scan" else -1}[name]
            assert not np.array_equal(own, elsewhere)
            np.testing.assert_array_equal(f[name][()], own if keep is soft_link else elsewhere)
    target = "data" if kind == "scan" else "X"
    outcome = ("values", SCAN_VALUES) if text is None else ("error", text or None)
    expect = {r: outcome for r in READERS[target]}
    readers = None
    if target == "data":
        expect.update({"lazy open": ("opens",) if text is None else outcome})
        if text is not None:
            expect.update({"lazy": ("any",), "lazy again": ("any",)})
        if name != "data":
            readers = ["eager", "io", "lazy open"]
    watch = sorted(other_files.values())
    read_and_check([job(path, target, case, expect, readers=readers, watch=watch)])


# ------------------------------------------------------------------------------------------ filter layouts

H5F_LIBVER_V110 = 2  # the latest bound of libhdf5 1.10: a version-4 layout message, in every later release too
H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS = 0x0002


def write_with_partial_chunks_unfiltered(path, values, chunks):
    """Writes int8 `values` as "data" with deflate and H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS, which h5py cannot
    set, through the system's libhdf5."""
    lib = ctypes.CDLL(ctypes.util.find_library("hdf5_serial") or "libhdf5_serial.so")
    hid, dims = ctypes.c_int64, ctypes.c_uint64 * 2
    for name, args in {"H5Pcreate": [hid], "H5Fcreate": [ctypes.c_char_p, ctypes.c_uint, hid, hid],
                       "H5Screate_simple": [ctypes.c_int, dims, ctypes.c_void_p],
                       "H5Dcreate2": [hid, ctypes.c_char_p, hid, hid, hid, hid, hid]}.items():
        getattr(lib, name).argtypes, getattr(lib, name).restype = args, hid
    for name, args in {"H5Pset_libver_bounds": [hid, ctypes.c_int, ctypes.c_int],
                       "H5Pset_chunk": [hid, ctypes.c_int, dims], "H5Pset_deflate": [hid, ctypes.c_uint],
                       "H5Pset_chunk_opts": [hid, ctypes.c_uint],
                       "H5Dwrite": [hid, hid, hid, hid, hid, ctypes.c_void_p],
                       "H5Dclose": [hid], "H5Sclose": [hid], "H5Pclose": [hid], "H5Fclose": [hid]}.items():
        getattr(lib, name).argtypes, getattr(lib, name).restype = args, ctypes.c_int
    assert lib.H5open() >= 0
    global_id = lambda name: hid.in_dll(lib, name).value  # valid after H5open
    values = np.ascontiguousarray(values, np.int8)
    fapl = lib.H5Pcreate(global_id("H5P_CLS_FILE_ACCESS_ID_g"))
    assert fapl >= 0 and lib.H5Pset_libver_bounds(fapl, H5F_LIBVER_V110, H5F_LIBVER_V110) >= 0
    file = lib.H5Fcreate(path.encode(), 2, 0, fapl)  # H5F_ACC_TRUNC, default creation properties
    space = lib.H5Screate_simple(2, dims(*values.shape), None)
    dcpl = lib.H5Pcreate(global_id("H5P_CLS_DATASET_CREATE_ID_g"))
    assert min(file, space, dcpl) >= 0
    assert lib.H5Pset_chunk(dcpl, 2, dims(*chunks)) >= 0 and lib.H5Pset_deflate(dcpl, 3) >= 0
    assert lib.H5Pset_chunk_opts(dcpl, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) >= 0
    native_int8 = global_id("H5T_NATIVE_SCHAR_g")
    ds = lib.H5Dcreate2(file, b"data", native_int8, space, 0, dcpl, 0)
    assert ds >= 0 and lib.H5Dwrite(ds, native_int8, 0, 0, 0, values.ctypes.data) >= 0
    for closed, close in [(ds, lib.H5Dclose), (dcpl, lib.H5Pclose), (space, lib.H5Sclose), (fapl, lib.H5Pclose),
                          (file, lib.H5Fclose)]:
        assert close(closed) >= 0


def layout(targets, *, part=False, shuffle=False, gzip=False, fletcher32=False, order=None, vlen=False,
           edge_raw=False, user_block=(), damages=None):
    """How the targets are stored: chunks of 16 rows (whole rows, or 10 columns with `part`; label names in
    chunks of 1), with these h5py filters, or with `order`, the filters that HDF5 applies in this order, set
    one by one: "shuffle" (("shuffle", n) for a shuffle of n-byte elements), "deflate" (level 3) and
    "fletcher32"; `vlen` stores label names as variable-length strings; `edge_raw` leaves the partial edge
    chunk unfiltered; `user_block` targets are read behind a user block too; `damages` limits the damages to
    those."""
    if order is not None:
        names = [f if isinstance(f, str) else f[0] for f in order]
        shuffle, gzip, fletcher32 = "shuffle" in names, "deflate" in names, "fletcher32" in names
    nfilters = len(order) if order is not None else shuffle + gzip + fletcher32
    return dict(targets=targets, part=part, shuffle=shuffle, gzip=gzip, fletcher32=fletcher32, order=order,
                vlen=vlen, edge_raw=edge_raw, user_block=user_block, damages=damages, nfilters=nfilters,
                filtered=nfilters > 0)


def create_in_order(f, name, dtype, shape, chunks, order):
    """An empty dataset whose filters HDF5 applies in `order` (see layout)."""
    dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    dcpl.set_chunk(chunks)
    for step in order:
        {"shuffle": dcpl.set_shuffle, "deflate": lambda: dcpl.set_deflate(3),
         "fletcher32": dcpl.set_fletcher32}[step if isinstance(step, str) else step[0]]()
    h5py.h5d.create(f.id, name.encode(), h5py.h5t.py_create(dtype), h5py.h5s.create_simple(shape), dcpl=dcpl)


def pipeline_of(order, itemsize):
    """The (code, client values) of every filter of `order` as HDF5 keeps them."""
    kept = []
    for step in order:
        name, size = (step, itemsize) if isinstance(step, str) else step
        kept.append({"shuffle": (h5py.h5z.FILTER_SHUFFLE, (size,)), "deflate": (h5py.h5z.FILTER_DEFLATE, (3,)),
                     "fletcher32": (h5py.h5z.FILTER_FLETCHER32, ())}[name])
    return kept


def set_shuffle_size(path, itemsize, size):
    """Sets the element size in the shuffle's entry of the file's one filter pipeline message (version 1):
    HDF5 sets it to the type's size when it creates a dataset, whatever was asked, and then shuffles and
    unshuffles with the size stored."""
    entry = struct.pack("<4H", h5py.h5z.FILTER_SHUFFLE, 8, h5py.h5z.FLAG_OPTIONAL, 1) + b"shuffle\0"
    with open(path, "rb") as f:
        raw = f.read()
    assert raw.count(entry + struct.pack("<I", itemsize)) == 1
    with open(path, "r+b") as f:
        f.seek(raw.find(entry) + len(entry))
        f.write(struct.pack("<I", size))


# target: (file, dataset, stored type; None keeps the dataset's own)
TARGETS = {
    "data": ("scan", "data", np.int8),
    "data as int16": ("scan", "data", np.int16),
    "X": ("dataset", "X", np.float32),
    "labels": ("scan", "labels", np.int8),
    "starts": ("scan", "starts", np.int32),
    "label_names": ("scan", "label_names", None),
}

LAYOUTS = {
    "gzip": layout(("data", "X", "labels", "starts", "label_names"), gzip=True, user_block=("data",),
                   damages=("sound", "index entry of 0 bytes")),
    "shuffle, gzip": layout(("data", "data as int16", "X", "labels", "starts"), shuffle=True, gzip=True),
    "gzip, fletcher32": layout(("data as int16", "X"), gzip=True, fletcher32=True),
    "shuffle, gzip, fletcher32": layout(("data as int16", "X"), shuffle=True, gzip=True, fletcher32=True,
                                        user_block=("data as int16",)),
    "fletcher32": layout(("data as int16", "X"), fletcher32=True),
    "no filter": layout(("data", "X")),
    "part rows, gzip": layout(("data", "X"), part=True, gzip=True, user_block=("data",)),
    "part rows, shuffle, gzip": layout(("data", "data as int16", "X"), part=True, shuffle=True, gzip=True),
    "variable-length names, gzip": layout(("label_names",), vlen=True, gzip=True),
    "variable-length names, shuffle, gzip": layout(("label_names",), vlen=True, shuffle=True, gzip=True),
    "partial edge chunk unfiltered": layout(("data",), gzip=True, edge_raw=True),
    # Pipelines in other orders: on int8, a shuffle of the type's size changes nothing; on float32 it does.
    "[fletcher32, deflate]": layout(("data", "X"), order=("fletcher32", "deflate")),
    "[shuffle, fletcher32, deflate]": layout(("data", "X"), order=("shuffle", "fletcher32", "deflate")),
    "[fletcher32, shuffle, deflate]": layout(("data", "X"), order=("fletcher32", "shuffle", "deflate"),
                                             user_block=("data",)),
    "[deflate, shuffle]": layout(("data", "X"), order=("deflate", "shuffle")),
    "[shuffle, fletcher32, deflate, fletcher32]": layout(("data", "X"),
                                                         order=("shuffle", "fletcher32", "deflate", "fletcher32")),
    "[shuffle of 4 bytes, deflate] on int8": layout(("data",), order=(("shuffle", 4), "deflate")),
    "part rows, [fletcher32, shuffle of 2 bytes, deflate]": layout(("data", "X"), part=True,
                                                                   order=("fletcher32", ("shuffle", 2), "deflate")),
    "[deflate, deflate]": layout(("data", "X"), order=("deflate", "deflate")),
    "[deflate, shuffle, fletcher32, deflate]": layout(("data", "X"), order=("deflate", "shuffle", "fletcher32",
                                                                            "deflate")),
}


def damage(expect, plant=None, rows=CHUNK, zero_size=None, needs=lambda spec: True, hdf5_refuses=False):
    """A damage and what every reader gives: "values", or the corrupt-chunk error at the chunk `expect` names.
    `plant` maps chunks ("first", "inner", "edge", "top right", "bottom left", "every") to a function of the
    dataset's pipeline, the chunk's bytes and its filter mask that gives the stored bytes and mask;
    `zero_size` names the chunk whose index entry says 0 bytes; `rows` is the chunk rows of the layout;
    `hdf5_refuses`: HDF5's own read fails too."""
    return dict(expect=expect, plant=plant or {}, rows=rows, zero_size=zero_size, needs=needs,
                hdf5_refuses=hdf5_refuses)


filtered = lambda spec: spec["filtered"]
whole_chunks_filtered = lambda spec: spec["filtered"] and not spec["edge_raw"]
decodes_short = lambda pipe, raw, mask: (pipe.encode(raw, mask, lambda b: b[:-6]), mask)
decodes_long = lambda pipe, raw, mask: (pipe.encode(raw, mask, lambda b: b + b"\x01" * 9), mask)
decodes_8_short = lambda pipe, raw, mask: (pipe.encode(raw, mask, lambda b: b[:-8]), mask)
first_checksum_wrong = lambda pipe, raw, mask: (pipe.encode(raw, mask, wrong_first_checksum=True), mask)
checksummed = lambda spec: spec["fletcher32"]
deflated_twice = lambda spec: spec["order"] is not None and spec["order"].count("deflate") > 1


def flushed_every_byte(raw, level=3):
    """A zlib stream of `raw` with a full flush after every byte, longer than zlib's bound for it; at level 0,
    stored blocks of one byte, each with the empty block of its flush after it: the longest that zlib writes."""
    z = zlib.compressobj(level)
    stream = b"".join(z.compress(raw[i:i + 1]) + z.flush(zlib.Z_FULL_FLUSH) for i in range(len(raw))) + z.flush()
    n = len(raw)
    assert len(stream) > n + (n >> 12) + (n >> 14) + (n >> 25) + 13 and (level != 0 or len(stream) == 11 * n + 11)
    return stream


def flipped(pipe, raw, mask):
    stored = bytearray(pipe.encode(raw, mask))
    stored[len(stored) // 2] ^= 0x5A
    return bytes(stored), mask


def skipping(i, alter=lambda b: b):
    """The chunk stored with filter i (counted from the end if negative) skipped, the others applied."""
    def make(pipe, raw, mask):
        mask |= 1 << i % len(pipe.filters)
        return pipe.encode(raw, mask, alter), mask
    return make


# Filter i skipped alone, where others are left and each has its parameters (a shuffle of variable-length
# names has none).
can_skip = lambda i: lambda spec: spec["nfilters"] > max(i, 1) and not spec["vlen"]


DAMAGES = {
    "sound": damage("values"),
    "every chunk encoded by this test": damage("values", {"every": lambda p, raw, mask: (p.encode(raw, mask), mask)},
                                               needs=whole_chunks_filtered),
    "decodes to fewer bytes": damage("inner", {"inner": decodes_short}, needs=filtered),
    "edge chunk decodes to more bytes": damage("edge", {"edge": decodes_long}, needs=whole_chunks_filtered),
    "two bad chunks": damage("top right", {"top right": decodes_long, "bottom left": decodes_short},
                             needs=whole_chunks_filtered),
    "decompression bomb": damage("first", {"every": lambda p, raw, mask: (p.encode(raw, mask, stream=bomb_stream()),
                                                                          mask)},
                                 rows=1, needs=lambda spec: spec["gzip"] and not spec["edge_raw"]),
    "filters skipped, the whole chunk": damage("values", {"inner": lambda p, raw, mask: (raw, ALL_SKIPPED)},
                                               needs=filtered),
    "filters skipped, shorter": damage("inner", {"inner": lambda p, raw, mask: (raw[:-5], ALL_SKIPPED)},
                                       needs=filtered),
    "filters skipped, longer": damage("inner", {"inner": lambda p, raw, mask: (raw + b"\x01" * 9, ALL_SKIPPED)},
                                      needs=filtered),
    "wrong checksum": damage("inner", {"inner": flipped}, needs=checksummed, hdf5_refuses=True),
    "wrong first checksum": damage("inner", {"inner": first_checksum_wrong}, needs=checksummed, hdf5_refuses=True),
    "decodes 8 bytes short, every checksum right": damage("inner", {"inner": decodes_8_short},
                                                          needs=lambda spec: spec["fletcher32"] and spec["gzip"]),
    **{f"filter {i + 1} skipped": damage("values", {"inner": skipping(i)}, needs=can_skip(i)) for i in range(4)},
    "last filter skipped, decodes to fewer bytes": damage("inner", {"inner": skipping(-1, lambda b: b[:-6])},
                                                          needs=can_skip(1)),
    "index entry of 0 bytes": damage("inner", zero_size="inner", needs=lambda spec: not spec["edge_raw"]),
    # zlib writes a stream that long with a full flush after every byte: the deflate after it holds it whole.
    "inner stream longer than deflate's bound": damage("values", {"every": lambda p, raw, mask: (
        p.encode(raw, mask, first_deflate=flushed_every_byte), mask)}, needs=deflated_twice),
    "inner stream stored, flushed after every byte": damage("values", {"every": lambda p, raw, mask: (
        p.encode(raw, mask, first_deflate=lambda b: flushed_every_byte(b, level=0)), mask)}, needs=deflated_twice),
    "unfiltered edge chunk, shorter": damage("edge", {"edge": lambda p, raw, mask: (raw[:-5], mask)},
                                             needs=lambda spec: spec["edge_raw"]),
    "unfiltered edge chunk, longer": damage("edge", {"edge": lambda p, raw, mask: (raw + b"\x01" * 9, mask)},
                                            needs=lambda spec: spec["edge_raw"]),
}

LAYOUT_CASES = [(lay, dmg) for lay, spec in LAYOUTS.items() for dmg, d in DAMAGES.items()
                if d["needs"](spec) and (spec["damages"] is None or dmg in spec["damages"])]


def chunk_shape(target, spec, rows):
    name = TARGETS[target][1]
    if name == "label_names":
        return (1,)
    if name in ("labels", "starts"):
        return (rows,)
    return (rows, PART if spec["part"] else COLS)


def chunk_places(shape, chunks):
    """The chunks that a damage names, by their offsets."""
    starts = [list(range(0, n, c)) for n, c in zip(shape, chunks)]
    rows, cols = starts[0], starts[1] if len(shape) == 2 else [None]
    at = lambda r, c: (r,) if c is None else (r, c)
    return {"first": [at(rows[0], cols[0])], "inner": [at(rows[1], cols[min(1, len(cols) - 1)])],
            "edge": [at(rows[-1], cols[-1])], "top right": [at(rows[1], cols[-1])],
            "bottom left": [at(rows[-1], cols[0])], "every": [at(r, c) for r in rows for c in cols]}


def corrupt_text(name, shape, chunks, offset):
    where = f"row {offset[0]}" + (f", column {offset[1]}" if len(shape) == 2 and chunks[1] < shape[1] else "")
    return f"corrupt compressed chunk at {where} of /{name}"


def padded_chunk(stored_values, offset, chunks):
    """The bytes HDF5 keeps for the chunk at `offset`: its values, zeros past the dataset's end."""
    whole = np.zeros(chunks, stored_values.dtype)
    part = stored_values[tuple(slice(o, o + c) for o, c in zip(offset, chunks))]
    whole[tuple(slice(0, n) for n in part.shape)] = part
    return whole.tobytes()


def h5py_values(path, target):
    """What h5py reads, in the type the readers give."""
    name = TARGETS[target][1]
    with h5py.File(path, "r") as f:
        values = f[name][()]
    if name == "label_names":
        return [v.decode() if isinstance(v, bytes) else v for v in values]
    wanted = {"data": np.int8, "X": np.float32, "labels": np.int8, "starts": np.int32}[name]
    assert np.array_equal(values.astype(wanted), values)
    return values.astype(wanted)


def store(path, target, spec, rows):
    """Recreates the target's dataset of the module-written file at `path` in the layout; returns its shape and
    chunks."""
    _, name, stored_type = TARGETS[target]
    chunks = chunk_shape(target, spec, rows)
    with h5py.File(path, "a") as f:
        values = f[name][()] if name != "X" else MATRIX_VALUES  # floats of every byte pattern, for the shuffle
        del f[name]
        if spec["edge_raw"]:
            write_with_partial_chunks_unfiltered(path + ".edge.h5", values, chunks)
            with h5py.File(path + ".edge.h5", "r") as source:
                source.copy("data", f)
            os.remove(path + ".edge.h5")
        elif spec["order"]:
            values = values.astype(stored_type or values.dtype)
            create_in_order(f, name, values.dtype, values.shape, chunks, spec["order"])
        else:
            if name == "label_names" and spec["vlen"]:
                values, stored_type = [v.decode() for v in values], h5py.string_dtype()
            f.create_dataset(name, data=values, dtype=stored_type or values.dtype, chunks=chunks,
                             shuffle=spec["shuffle"], compression="gzip" if spec["gzip"] else None,
                             fletcher32=spec["fletcher32"])
    if spec["order"]:  # the values written through HDF5's own pipeline, its shuffle of the size asked
        for step in spec["order"]:
            if not isinstance(step, str):
                set_shuffle_size(path, values.dtype.itemsize, step[1])
        with h5py.File(path, "a") as f:
            f[name][...] = values
    with h5py.File(path, "r") as f:
        ds = f[name]
        assert ds.chunks == chunks and (ds.shuffle, ds.fletcher32) == (spec["shuffle"], spec["fletcher32"])
        assert ds.compression == ("gzip" if spec["gzip"] else None)
        if spec["order"]:
            assert Pipeline(ds).filters == pipeline_of(spec["order"], ds.dtype.itemsize)
            assert np.array_equal(ds[()], values)
        if spec["edge_raw"]:  # the partial edge chunk is the chunk's bytes as they are; the others are deflated
            edge = (ROWS // rows * rows, 0)
            assert ds.id.read_direct_chunk(edge) == (0, padded_chunk(ds[()], edge, chunks))
            assert zlib.decompress(ds.id.read_direct_chunk((0, 0))[1]) == padded_chunk(ds[()], (0, 0), chunks)
        return ds.shape, chunks


def plant(path, name, shape, chunks, spec, dmg):
    """Stores the damage's chunks; returns the stored bytes and masks by offset."""
    places = chunk_places(shape, chunks)
    planted = {}
    with h5py.File(path, "a") as f:
        ds = f[name]
        pipe = Pipeline(ds)
        numeric = ds.dtype.kind in "iuf"
        for place, make in dmg["plant"].items():
            for offset in places[place]:
                mask, stored = ds.id.read_direct_chunk(offset)
                unfiltered = spec["edge_raw"] and offset[0] + chunks[0] > shape[0]
                raw = stored if unfiltered else pipe.decode(stored, mask)
                if numeric:
                    assert raw == padded_chunk(ds[()], offset, chunks)
                planted[offset] = make(pipe, raw, mask)
        for offset, (stored, mask) in planted.items():
            # A chunk rewritten at the size it had keeps its old filter mask (h5py's libhdf5 2.0): one byte
            # longer first.
            ds.id.write_direct_chunk(offset, stored + b"\0", filter_mask=mask)
            ds.id.write_direct_chunk(offset, stored, filter_mask=mask)
    with h5py.File(path, "r") as f:
        for offset, (stored, mask) in planted.items():
            assert f[name].id.read_direct_chunk(offset) == (mask, stored)
    if dmg["zero_size"]:
        zero_chunk_size(path, name, places[dmg["zero_size"]][0])
    return planted


def base_file(folder, target, label):
    scan = write_scan(str(folder / f"{label}.h5sam"))
    if TARGETS[target][0] == "scan":
        return scan
    return save_unsupervised_dataset(str(folder / f"{label}.h5samd"), scan, MATRIX_VALUES)


def layout_jobs(folder, lay, dmg_name, rows=None, suffix=""):
    """The files of one layout with one damage, a job for each target and each way it is reached."""
    spec, dmg = LAYOUTS[lay], DAMAGES[dmg_name]
    rows = rows or dmg["rows"]
    jobs = []
    for target in spec["targets"]:
        for behind in [False, True] if target in spec["user_block"] else [False]:
            label = target.replace(" ", "-") + ("-behind-a-user-block" if behind else "") + suffix
            path = base_file(folder, target, label)
            _, name, _ = TARGETS[target]
            shape, chunks = store(path, target, spec, rows)
            values = h5py_values(path, target)
            if behind:
                move_behind_user_block(path)
            plant(path, name, shape, chunks, spec, dmg)
            if dmg["expect"] == "values":
                # HDF5 reads the chunks as stored, this test's encoding of them included
                outcome = ("values", values)
                got = h5py_values(path, target)
                assert (got == values) if isinstance(values, list) else np.array_equal(got, values)
            else:
                first = min(chunk_places(shape, chunks)[dmg["expect"]])
                outcome = ("error", corrupt_text(name, shape, chunks, first), values)
                if dmg["hdf5_refuses"]:
                    with h5py.File(path, "r") as f, pytest.raises(OSError):
                        f[name][()]
            expect = {r: outcome for r in READERS[name]}
            if name == "data":
                expect["lazy open"] = ("opens",)
            jobs.append(job(path, name, f"{target}{' behind a user block' if behind else ''}", expect))
            if name == "label_names" and outcome[0] == "values":  # the labels beside the names read alike
                jobs.append(job(path, "labels", "labels beside the names", dict.fromkeys(READERS["labels"],
                                                                                         ("values", LABELS))))
    return jobs


@pytest.mark.parametrize("lay, dmg", LAYOUT_CASES, ids=[f"{lay}: {dmg}" for lay, dmg in LAYOUT_CASES])
def test_layouts_and_their_damages(tmp_path, lay, dmg):
    jobs = layout_jobs(tmp_path, lay, dmg)
    if dmg == "decompression bomb":
        # Read the same layout sound first: the bombs may add little to that, and in little time.
        sound = layout_jobs(tmp_path, lay, "sound", rows=1, suffix="-sound")
        for j in jobs:
            # Their cost is bounded in CPU time, which a loaded machine does not stretch, and their time on
            # the wall clock, which a read that waits without computing uses up.
            j.update(limit=BOMB_WALL_SECONDS, max_cpu_seconds=BOMB_CPU_SECONDS,
                     bounds={r: GROWTH_BOUND_KIB for r in READERS[j["target"]]})
        jobs[0]["rebase"] = True
        jobs = sound + jobs
    try:
        read_and_check(jobs)
    finally:
        for j in jobs:  # the bombs are large
            if os.path.exists(j["path"]):
                os.remove(j["path"])


# ------------------------------------------------------------------------------------------ chunk indexes

# The chunk indexes that h5py writes: a version 1 B-tree by default; with libver "v110" a fixed array, a single
# chunk for a dataset of one chunk, an extensible array for one unlimited dimension and a version 2 B-tree for
# two. libhdf5 lists the chunks of an extensible array whose unlimited dimension is the second with their
# offsets rotated. (libver, maxshape, chunks or None for one chunk, rows, the index: linked_hdf5.chunk_index_type)
INDEXES = {
    "version 1 B-tree": (None, None, (CHUNK, PART), ROWS, 0),
    "fixed array": ("v110", None, (CHUNK, PART), ROWS, 3),
    "single chunk": ("v110", None, None, ROWS, 1),
    "extensible array, rows unlimited": ("v110", (None, COLS), (CHUNK, PART), ROWS, 4),
    "extensible array, columns unlimited": ("v110", (ROWS, None), (CHUNK, PART), ROWS, 4),
    "extensible array, columns unlimited, rows below their maximum": ("v110", (ROWS + 30, None), (CHUNK, PART),
                                                                      ROWS, 4),
    "extensible array, columns unlimited, one-row chunks": ("v110", (ROWS, None), (1, COLS), ROWS, 4),
    # Past the chunks that libhdf5 1.10 lists: looked up by their place there, listed on 1.14.
    "extensible array, columns unlimited, many one-row chunks": ("v110", (2000, None), (1, COLS), 2000, 4),
    "version 2 B-tree": ("v110", (None, None), (CHUNK, PART), ROWS, 5),
}


def store_in_index(path, name, values, libver, maxshape, chunks):
    """Rewrites the file with `name` holding `values` in the index's layout, every chunk written but the
    second (which reads as the fill value); returns what h5py reads."""
    shape = values.shape
    chunks = chunks or shape
    with h5py.File(path, "r") as source, h5py.File(path + ".new", "w", **({"libver": libver} if libver else {})) as f:
        for other in source:
            if other != name:
                source.copy(other, f)
        for attr, value in source.attrs.items():
            f.attrs[attr] = value
        ds = f.create_dataset(name, shape, values.dtype, chunks=chunks, maxshape=maxshape, compression="gzip",
                              fillvalue=7)
        places = [(r, c) for r in range(0, shape[0], chunks[0]) for c in range(0, shape[1], chunks[1])]
        unwritten = places[1:2]
        for r, c in places:
            if (r, c) not in unwritten:
                ds[r:r + chunks[0], c:c + chunks[1]] = values[r:r + chunks[0], c:c + chunks[1]]
    os.replace(path + ".new", path)
    expected = values.copy()
    for r, c in unwritten:
        expected[r:r + chunks[0], c:c + chunks[1]] = 7
    with h5py.File(path, "r") as f:
        assert np.array_equal(f[name][()], expected)
    return expected


@pytest.mark.parametrize("index", INDEXES)
def test_chunk_indexes(tmp_path, index):
    libver, maxshape, chunks, rows, index_type = INDEXES[index]
    rng = np.random.default_rng(31)
    samples = rng.integers(-100, 100, (rows, COLS)).astype(np.int8)
    scan = str(tmp_path / "scan.h5sam")
    vx.SAMScan.from_data(samples, vx.SAMHeader(rows, 1, COLS, 100.0, 0, 1.0),
                         samlabels=vx.SAMLabels(np.arange(rows, dtype=np.int8) % 3, NAMES)).to_h5sam(scan)
    dataset = save_unsupervised_dataset(str(tmp_path / "dataset.h5samd"), scan, MATRIX_VALUES) if rows == ROWS else None
    jobs = []
    for path, name, values in [(scan, "data", samples)] + [
            (dataset, m, rng.standard_normal((ROWS, COLS)).astype(np.float32)) for m in ("X", "Z", "V") if dataset]:
        expected = store_in_index(path, name, values, libver, maxshape, chunks)
        expect = dict.fromkeys(READERS[name], ("values", expected))
        if name == "data":
            expect["lazy open"] = ("opens",)
        jobs.append(job(path, name, f"{index}: {name}", expect))
    assert all(chunk_index_type(j["path"], j["target"]) == index_type for j in jobs)
    read_and_check(jobs)


# ------------------------------------------------------------------------------------------ extents and memory

SPARSE_ROWS = 10_000_000  # one-element chunks, two of them written: 10 MB of samples in a file of 14 kB


@pytest.mark.parametrize("behind", [False, True], ids=["as written", "behind a user block"])
def test_chunks_never_written_cost_no_memory(tmp_path, behind):
    """10 MB of samples in ten million one-element chunks, two of them written: every reader gives zeros but
    the two, holding little more than what it returns."""
    path = str(tmp_path / "sparse.h5sam")
    vx.SAMScan.from_data(np.zeros((1, 1), np.int8), vx.SAMHeader(1, 1, 1, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "a") as f:
        for name in ["data", "labels", "label_names"]:
            del f[name]
        f["header"].attrs["nlines"] = np.int64(SPARSE_ROWS)
        ds = f.create_dataset("data", (SPARSE_ROWS, 1), np.int8, chunks=(1, 1), compression="gzip")
        ds[3] = 7
        ds[SPARSE_ROWS - 2] = -5
    if behind:
        move_behind_user_block(path)
    with h5py.File(path, "r") as f:
        assert f["data"].id.get_num_chunks() == 2 and f.userblock_size == (512 if behind else 0)
        assert [f["header"].attrs[k] for k in ("nlines", "scanspline", "scanlen")] == [SPARSE_ROWS, 1, 1]
    values = np.zeros((SPARSE_ROWS, 1), np.int8)
    values[3], values[-2] = 7, -5
    expect = {r: ("values", values) for r in READERS["data"]}
    expect["lazy open"] = ("opens",)
    # What a reader may hold: the samples and the labels of an unlabeled scan; the converter also its float rows.
    held = {r: 2 * SPARSE_ROWS >> 10 for r in READERS["data"]}
    held["convert"] += 4 * SPARSE_ROWS >> 10
    read_and_check([job(path, "data", "sparse", expect, limit=240, summary=True,
                        bounds={r: kib + GROWTH_BOUND_KIB for r, kib in held.items()})])


def test_header_is_compared_with_the_samples_before_they_are_read(tmp_path):
    """Samples that claim 1 GiB beside a header of one signal: the eager scan refuses them without reading
    them, the lazy open does not compare."""
    path = str(tmp_path / "claims.h5sam")
    vx.SAMScan.from_data(np.zeros((1, 1024), np.int8), vx.SAMHeader(1, 1, 1024, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "a") as f:
        for name in ["data", "labels", "label_names"]:
            del f[name]
        f.create_dataset("data", (1 << 20, 1024), np.int8, chunks=(1024, 1024), compression="gzip")
    with h5py.File(path, "r") as f:
        assert f["data"].id.get_num_chunks() == 0
        assert [f["header"].attrs[k] for k in ("nlines", "scanspline", "scanlen")] == [1, 1, 1024]
    assert os.path.getsize(path) < 1 << 20
    expect = {"eager": ("raises", "ValueError", "Data mismatch with header."), "lazy open": ("opens",)}
    read_and_check([job(path, "data", "1 GiB of samples, one signal in the header", expect,
                        readers=["eager", "lazy open"], bounds={"eager": GROWTH_BOUND_KIB})])
