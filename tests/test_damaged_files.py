"""Readers on damaged files: whole-row gzip chunks in every stored state, and files cut short."""

import os
import re
import struct
import zlib

import h5py
import numpy as np
import pytest

import _veltrix as vx
from file_surgery import bomb_stream, hide_rows_past, move_behind_user_block
from helpers import exact, starts_with
from reading_child import READERS, job, read_and_check

ROWS, COLS, CHUNK = 40, 24, 16  # chunks at rows 0, 16 and 32; the last one is an edge chunk of 8 rows
SCAN_VALUES = np.random.default_rng(11).integers(-100, 100, (ROWS, COLS)).astype(np.int8)
MATRIX_VALUES = np.random.default_rng(12).standard_normal((ROWS, COLS)).astype(np.float32)
FAR = 1 << 40  # an address far beyond any file here
RSS_BOUND_KIB = 300 << 10  # a read that refuses a bomb early stays far below it; inflating one chunk does not
CHILD_TIMEOUT = 120


# ------------------------------------------------------------------------------------------ stored chunks

def gz(chunk):
    return zlib.compress(chunk, 3), 0


def inflates_short(chunk):
    return gz(chunk[:-6])


def inflates_long(chunk):
    return gz(chunk + b"\x01" * 9)


def used_rows(chunk):
    """The bytes of the edge chunk's 8 rows in use, without the zeros HDF5 stores for the rest."""
    return chunk[:len(chunk) * (ROWS % CHUNK) // CHUNK]


def flushed_every_byte(chunk):
    """A valid stream longer than zlib's compressBound: a full flush after every byte."""
    z = zlib.compressobj(3)
    raw = b"".join(z.compress(chunk[i:i + 1]) + z.flush(zlib.Z_FULL_FLUSH) for i in range(len(chunk))) + z.flush()
    n = len(chunk)
    assert len(raw) > n + (n >> 12) + (n >> 14) + (n >> 25) + 13
    return raw, 0


def case(expect, chunks=None, rows=CHUNK, wider=False, fill=0, unwritten=(), moved=None):
    """How "name" is stored and what every reader must give: ("values",) for the values in the file,
    ("corrupt", R) or ("outside", R) for that error at row R. `chunks` maps a first row to the stored
    bytes and filter mask made from the whole chunk's bytes; `wider` stores int16 or float64; `moved`
    rewrites the chunk index entry of one chunk, ("address" | "straddle" | "size", first row)."""
    return dict(expect=expect, chunks=chunks or {}, rows=rows, wider=wider, fill=fill, unwritten=unwritten,
                moved=moved)


DAMAGED = {
    "filter skipped, the whole chunk": case(("values",), {16: lambda c: (c, 1)}),
    "bytes after the stream": case(("values",), {16: lambda c: (gz(c)[0] + b"xyz", 0)}),
    "stream longer than compressBound": case(("values",), {16: flushed_every_byte}),
    "chunks never written": case(("values",), unwritten=(16, 32)),
    "never written, fill value 5": case(("values",), fill=5, unwritten=(16,)),
    "wider stored type": case(("values",), wider=True),
    "inflates short": case(("corrupt", 16), {16: inflates_short}),
    "inflates long": case(("corrupt", 16), {16: inflates_long}),
    "edge chunk inflates to its used rows only": case(("corrupt", 32), {32: lambda c: gz(used_rows(c))}),
    "edge chunk inflates long": case(("corrupt", 32), {32: inflates_long}),
    "long at row 0, short at row 16": case(("corrupt", 0), {0: inflates_long, 16: inflates_short}),
    "short at row 16, long at row 32": case(("corrupt", 16), {16: inflates_short, 32: inflates_long}),
    "filter skipped, shorter": case(("corrupt", 16), {16: lambda c: (c[:-5], 1)}),
    "filter skipped, longer": case(("corrupt", 16), {16: lambda c: (c + b"\x01" * 9, 1)}),
    "filter skipped, edge chunk without its unused rows": case(("corrupt", 32), {32: lambda c: (used_rows(c), 1)}),
    "never written, then a short chunk": case(("corrupt", 16), {16: inflates_short}, fill=5, unwritten=(0, 32)),
    "wider stored type, short chunk": case(("corrupt", 16), {16: inflates_short}, wider=True),
    "decompression bomb": case(("corrupt", 0), {r: lambda c: (bomb_stream(), 0) for r in range(5)}, rows=1),
    "address beyond the end": case(("outside", 16), moved=("address", 16)),
    "chunk running past the end": case(("outside", 16), moved=("straddle", 16)),
    "size beyond the end": case(("outside", 32), moved=("size", 32)),
}


def set_index_entry(path, name, offset, address, size):
    """Rewrites the v1 B-tree entry of the chunk at `offset` (rank 2) to lie at `address` with `size` bytes: the
    key before the child address holds the size (4 bytes), the filter mask (4) and the offsets of both dimensions
    and of the element (8 each)."""
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord(offset)
        base = f.userblock_size  # h5py reports file offsets; the index holds addresses after the user block
    with open(path, "rb") as f:
        raw = bytearray(f.read())
    pattern = struct.pack("<Q", info.byte_offset - base)
    assert raw.count(pattern) == 1
    at = raw.find(pattern)
    assert struct.unpack_from("<IIQQQ", raw, at - 32) == (info.size, info.filter_mask, *offset, 0)
    struct.pack_into("<Q", raw, at, address - base)
    struct.pack_into("<I", raw, at - 32, size)
    with open(path, "r+b") as f:
        f.write(raw)
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord(offset)
        assert (info.byte_offset, info.size) == (address, size)


def relocate(path, name, how, first):
    """Rewrites the index entry of the chunk at row `first`: far away, running past the end, or too large."""
    with h5py.File(path, "r") as f:
        info = f[name].id.get_chunk_info_by_coord((first, 0))
    want = {"address": (FAR, info.size), "straddle": (os.path.getsize(path) - 8, info.size),
            "size": (info.byte_offset, 0xFFFFFFF0)}[how]
    set_index_entry(path, name, (first, 0), *want)


def store_damaged(path, name, spec, past_extent=False):
    """Recreates `name` with whole-row gzip chunks as `spec` says, and with `past_extent` a chunk of ones
    after the last, which the index alone keeps once the extent is rewritten short of it; returns the values
    it holds."""
    with h5py.File(path, "a") as f:
        values = f[name][()]
        del f[name]
        stored = values.astype({np.int8: np.int16, np.float32: np.float64}[values.dtype.type]) if spec["wider"] else values
        rows = spec["rows"]
        if past_extent:
            stored = np.concatenate([stored, np.ones((-ROWS % rows + rows, COLS), stored.dtype)])
        ds = f.create_dataset(name, shape=stored.shape, dtype=stored.dtype, chunks=(rows, COLS), compression="gzip",
                              compression_opts=3, fillvalue=spec["fill"] or None)
        planted = {}
        for first in range(0, len(stored), rows):
            if first in spec["chunks"]:
                part = stored[first:min(first + rows, ROWS)]
                whole = np.zeros((rows, COLS), stored.dtype)
                whole[:len(part)] = part
                planted[first] = spec["chunks"][first](whole.tobytes())
                ds.id.write_direct_chunk((first, 0), planted[first][0], filter_mask=planted[first][1])
            elif first not in spec["unwritten"]:
                ds[first:first + rows] = stored[first:first + rows]
    with h5py.File(path, "r") as f:
        ds = f[name]
        assert ds.id.get_num_chunks() == len(range(0, len(stored), rows)) - len(spec["unwritten"])
        for first in spec["unwritten"]:
            assert ds.id.get_chunk_info_by_coord((first, 0)).byte_offset is None
        for first, (raw, mask) in planted.items():
            assert ds.id.read_direct_chunk((first, 0)) == (mask, raw)
    if past_extent:
        hide_rows_past(path, name, ROWS)
    if spec["moved"]:
        relocate(path, name, *spec["moved"])
    values = values.copy()
    for first in spec["unwritten"]:
        values[first:first + rows] = spec["fill"]
    return values


MESSAGES = {"corrupt": "corrupt compressed chunk at row {row} of /{name}",
            "outside": "the chunk at row {row} of /{name} lies outside the file"}


def outcome(expect, name, via, values):
    """What every reader of `name` must give, the refused file's values kept to show what came instead."""
    if expect[0] == "values":
        return ("values", values)
    kind, row = expect
    text = MESSAGES[kind].format(row=row, name=name)
    if via == "looked up" and kind == "outside":
        # HDF5 fails to read the chunk, and the index entry that tells where it lies is then asked for: where
        # HDF5 cannot give that either, its refusal is reported.
        unread = f"cannot read the chunk at row {row} of /{name}: "
        text = re.compile(f"{re.escape(text)}|{re.escape(unread)}.*", re.DOTALL)
    return ("error", text, values)


# (dataset, how its chunks are reached): from the file's descriptor where HDF5 lists each one, also behind a
# user block, which moves them all; or each looked up by its place and its bytes read by HDF5, where the index
# lists a chunk outside the dataset's extent, so that the listing is not trusted.
TARGETS = [("data", "by address"), ("data", "behind a user block"), ("data", "looked up"), ("X", "by address")]


@pytest.mark.parametrize("name, via", TARGETS, ids=[f"{n}-{v.replace(' ', '-')}" for n, v in TARGETS])
@pytest.mark.parametrize("layout", DAMAGED)
def test_damaged_chunks(scan_file, dataset_file, tmp_path, layout, name, via):
    spec = DAMAGED[layout]
    path = scan_file if name == "data" else dataset_file
    if via == "behind a user block":
        move_behind_user_block(path)
    values = store_damaged(path, name, spec, past_extent=via == "looked up")
    expect = dict.fromkeys(READERS[name], outcome(spec["expect"], name, via, values))
    if name == "data":
        expect["lazy open"] = ("opens",)  # the lazy scan opens the damaged file and refuses it when it loads
    # The child's peak over all its reads, the file's opens and the bombs included, memory reserved and never
    # touched too, with no allowance for AddressSanitizer's quarantine.
    read_and_check([job(path, name, f"{layout}, {via}", expect, out=str(tmp_path / "out.h5samd"), cumulative=True,
                        perturb=True, bounds=dict.fromkeys(READERS[name], RSS_BOUND_KIB), slack=0)],
                   timeout=CHILD_TIMEOUT)


# ------------------------------------------------------------------------------------------ chunk counts

MANY = 2000  # rows of one-row chunks: past the few stored chunks that libhdf5 1.10 is asked to list
# Rows of 8 KiB and 64 KiB: 2400 and 300 of them store more than the 16 MiB that HDF5 reads for one window of
# looked-up chunks. With libhdf5 1.10, listing 2400 such chunks costs more than looking them up, 300 less.
WIDE, WIDER = 8 << 10, 64 << 10
# What a read of 64,000 chunks may cost on any machine, under AddressSanitizer too: listing them with libhdf5
# 1.10, which walks the index from its start for each one, costs far more.
PLAN_CPU_SECONDS = 10


def plan_case(rows, cols=COLS, chunks=None, libver=None, maxshape=None, written=None, fill=0, damage=None,
              expect=None, hidden=0, max_cpu_seconds=None):
    """A scan of `rows` rows of `cols` samples (one-row chunks by default) of which `written` (a slice; all by
    default) are stored, h5py writing them with this layout, and `hidden` rows more stored past them, which
    only the index holds once the extent is rewritten short of them; an index `damage`; `expect` ("outside" |
    "corrupt" | "unreadable", row, column) is the error of every reader, or None for the values;
    `max_cpu_seconds` bounds the CPU time of each reader."""
    return dict(rows=rows, cols=cols, chunks=chunks or (1, cols), libver=libver, maxshape=maxshape,
                written=written or slice(None), fill=fill, damage=damage, expect=expect, hidden=hidden,
                max_cpu_seconds=max_cpu_seconds)


def damage_index(path, how, offset):
    """Points the index entry of the chunk at `offset` past the file's end or at no bytes, or spoils the
    signature of the index block that holds the first chunk, so that HDF5 cannot load it."""
    if how in ("address", "empty"):
        with h5py.File(path, "r") as f:
            info = f["data"].id.get_chunk_info_by_coord(offset)
        set_index_entry(path, "data", offset, *((FAR, info.size) if how == "address" else (info.byte_offset, 0)))
        return
    with h5py.File(path, "r") as f:
        first = f["data"].id.get_chunk_info_by_coord(offset).byte_offset
    with open(path, "rb") as f:
        raw = f.read()
    at = chunk_index_node(raw, first) if how == "B-tree node" else raw.find(b"FADB")
    assert raw.count(b"FADB") == (how == "fixed array")
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(b"XXXX")


# How many chunks the index holds, in the layouts h5py writes (the version 1 B-tree by default; with libver
# "v110", the newest that libhdf5 1.10 reads, a fixed array, or an extensible array for an unlimited
# dimension), and what every reader gives.
PLANS = {
    "a few one-row chunks": plan_case(ROWS),
    "a few one-row chunks, v110": plan_case(ROWS, libver="v110"),
    "many one-row chunks": plan_case(MANY),
    "many one-row chunks, v110": plan_case(MANY, libver="v110"),
    "many one-row chunks, v110, unlimited rows": plan_case(MANY, libver="v110", maxshape=(None, COLS)),
    "many chunks of (1, 4)": plan_case(MANY // 5, chunks=(1, 4)),
    "many chunks of (1, 4), v110": plan_case(MANY // 5, chunks=(1, 4), libver="v110"),
    "many, every other one never written": plan_case(MANY, written=slice(0, None, 2), fill=5),
    "a hundred stored in a grid of many": plan_case(MANY, written=slice(0, None, 20)),
    "many, one past the file's end": plan_case(MANY, damage=("address", (1500, 0)), expect=("outside", 1500, 0)),
    "many, one of no bytes": plan_case(MANY, damage=("empty", (1500, 0)), expect=("corrupt", 1500, 0)),
    "many of (1, 4), one past the file's end": plan_case(MANY // 5, chunks=(1, 4), damage=("address", (300, 8)),
                                                         expect=("outside", 300, 8)),
    "many, an index node unreadable": plan_case(MANY, damage=("B-tree node", (0, 0)), expect=("unreadable", 0, 0)),
    "many, v110, the index unreadable": plan_case(MANY, libver="v110", damage=("fixed array", (0, 0)),
                                                  expect=("unreadable", 0, 0)),
    # Looked up by their place, more than one window of them: with libhdf5 1.10 where listing them costs more,
    # with any release where the index lists a chunk outside the extent (which leaves the listing untrusted).
    "over 16 MiB of one-row chunks": plan_case(2400, cols=WIDE),
    "over 16 MiB of one-row chunks, one listed past the extent": plan_case(300, cols=WIDER, hidden=1),
    "64,000 one-row chunks": plan_case(64_000, max_cpu_seconds=PLAN_CPU_SECONDS),
}


@pytest.mark.parametrize("plan", PLANS)
def test_chunk_counts(tmp_path, plan):
    spec = PLANS[plan]
    rows, cols = spec["rows"], spec["cols"]
    stored = np.random.default_rng(13).integers(-100, 100, (rows + spec["hidden"], cols)).astype(np.int8)
    values = stored[:rows]
    scan, path = str(tmp_path / "module.h5sam"), str(tmp_path / "many.h5sam")
    vx.SAMScan.from_data(values, vx.SAMHeader(rows, 1, cols, 100.0, 0, 1.0)).to_h5sam(scan)
    with h5py.File(scan, "r") as source, \
            h5py.File(path, "w", **({"libver": spec["libver"]} if spec["libver"] else {})) as f:
        for name in source:
            if name != "data":
                source.copy(name, f)
        ds = f.create_dataset("data", stored.shape, np.int8, chunks=spec["chunks"], maxshape=spec["maxshape"],
                              compression="gzip", fillvalue=spec["fill"] or None)
        ds[spec["written"]] = stored[spec["written"]]
    expected = np.full_like(values, spec["fill"])
    expected[spec["written"]] = values[spec["written"]]
    if spec["hidden"]:
        hide_rows_past(path, "data", rows)
    if spec["damage"]:
        damage_index(path, *spec["damage"])
    outcome = ("values", expected)
    if spec["expect"]:
        kind, row, col = spec["expect"]
        where = f"chunk at row {row}" + (f", column {col}" if spec["chunks"][1] < cols else "") + " of /data"
        text = {"outside": f"the {where} lies outside the file", "corrupt": f"corrupt compressed {where}",
                "unreadable": re.compile(re.escape(f"cannot read the {where}: ") + ".+")}[kind]
        outcome = ("error", text, expected)
    expect = dict.fromkeys(READERS["data"], outcome)
    expect["lazy open"] = ("opens",)
    # Scans of more than a MiB summed up: their values in hex would fill the child's output.
    read_and_check([job(path, "data", plan, expect, out=str(tmp_path / "out.h5samd"), summary=values.nbytes > 1 << 20,
                        max_cpu_seconds=spec["max_cpu_seconds"])], timeout=CHILD_TIMEOUT)


# 1-D datasets chunked with deflate (labels, starts and label names, as the writers store them) are read
# chunk by chunk too: HDF5's own read of a short stream there reads past its buffer as well.
VECTORS = {  # name, its values as the readers give them, chunk length
    "labels": (np.array([i % 3 for i in range(ROWS)], np.int8), 16),
    "starts": (np.array([5 * i - 3 for i in range(ROWS)], np.int32), 16),
    "label_names": (["healthy", "crack", "void", "delam"], 1),
}


@pytest.mark.parametrize("damaged", [False, True], ids=["bytes after the stream", "inflates short"])
@pytest.mark.parametrize("name", VECTORS)
def test_damaged_vector_chunk(tmp_path, name, damaged):
    values, chunk = VECTORS[name]
    path = str(tmp_path / "v.h5sam")
    scan = vx.SAMScan.from_data(SCAN_VALUES, vx.SAMHeader(ROWS, 1, COLS, 100.0, 0, 1.0), starts=VECTORS["starts"][0],
                                samlabels=vx.SAMLabels(VECTORS["labels"][0], VECTORS["label_names"][0]))
    scan.to_h5sam(path)
    with h5py.File(path, "a") as f:
        stored = f[name][()]
        del f[name]
        ds = f.create_dataset(name, data=stored, chunks=(chunk,), compression="gzip", compression_opts=3)
        whole = stored[chunk:2 * chunk].tobytes()
        ds.id.write_direct_chunk((chunk,), zlib.compress(whole[:-1]) if damaged else zlib.compress(whole) + b"xyz")
    expected = ("error", f"corrupt compressed chunk at row {chunk} of /{name}") if damaged else ("values", values)
    read_and_check([job(path, name, name, dict.fromkeys(READERS[name], expected))], timeout=CHILD_TIMEOUT)


# ------------------------------------------------------------------------------------------ files cut short

def chunk_index_node(raw, address):
    """Offset of the v1 B-tree node (signature TREE, node type 1) whose first child is the chunk at `address`."""
    pattern = struct.pack("<Q", address)
    assert raw.count(pattern) == 1
    node = raw.rfind(b"TREE\x01", 0, raw.find(pattern))
    # signature, type, level, entries used, two sibling addresses, then the first key of 32 bytes
    assert node >= 0 and struct.unpack_from("<Q", raw, node + 24 + 32)[0] == address
    return node


CUTS = {
    "inside the chunk index": lambda raw, address: chunk_index_node(raw, address) + 6,
    "at the first chunk": lambda raw, address: address,
    "a few bytes before the end": lambda raw, address: len(raw) - 3,
}


def cut_short(path, name, where):
    """Truncates the file at `where`; returns the whole file's bytes."""
    with h5py.File(path, "r") as f:
        address = f[name].id.get_chunk_info(0).byte_offset
    with open(path, "rb") as f:
        raw = f.read()
    os.truncate(path, CUTS[where](raw, address))
    return raw


@pytest.mark.parametrize("where", CUTS)
def test_lazy_scan_of_a_file_cut_short(scan_file, where):
    scan = vx.SAMScan(scan_file, True)
    whole = cut_short(scan_file, "data", where)
    for _ in range(2):  # the scan stays lazy and fails alike
        with pytest.raises(RuntimeError, match=starts_with(f"load({scan_file}): the file is shorter than HDF5 expects")):
            scan.data
        assert not scan.loaded
    with open(scan_file, "r+b") as f:  # the same inode: the lazy scan's descriptor sees the bytes again
        f.write(whole)
    np.testing.assert_array_equal(scan.data, SCAN_VALUES)
    assert scan.loaded


@pytest.mark.parametrize("where", CUTS)
def test_eager_read_of_a_file_cut_short(scan_file, dataset_file, where):
    whole = {path: len(cut_short(path, name, where)) for path, name in [(scan_file, "data"), (dataset_file, "X")]}
    readers = [(vx.SAMScan, scan_file, "read_h5sam"), (vx.io.read_h5sam, scan_file, "read_h5sam"),
               (vx.SAMDataset.load, dataset_file, "read_h5samd"), (vx.io.read_h5samd, dataset_file, "read_h5samd")]
    for read, path, prefix in readers:
        refusal = f"{prefix}({path}): the file is shorter than HDF5 expects: {os.path.getsize(path)} of {whole[path]} bytes"
        with pytest.raises(RuntimeError, match=exact(refusal)):
            read(path)
