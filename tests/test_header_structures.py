"""Header attributes and heap references checked before libhdf5 follows them: every layout of an object header
that a newer HDF5 writes (h5py from PyPI writes them), names as stored, damaged headers, and variable-length
strings whose references claim more than their heap objects hold. Each file is read in a child process with
MALLOC_PERTURB_ set (fresh memory non-zero, as in a long-running process), after a sound scan."""

import ctypes
import re
import struct

import h5py
import numpy as np
import pytest

import _veltrix as vx
import linked_hdf5
from reading_child import READERS, job, read_and_check

ROWS, COLS = 6, 4
VALUES = np.arange(ROWS * COLS, dtype=np.int8).reshape(ROWS, COLS)
NAMES = ["healthy", "damaged"]
GROWTH_BOUND_KIB = 64 << 10  # what a read may hold beside its output
RELEASE = linked_hdf5.release()
NEWER = f"which libhdf5 {'.'.join(map(str, RELEASE))} cannot read"
FAR = 1 << 40  # an address far beyond any file here

# h5py's own libhdf5, for the shared-message table that h5py does not expose: a symbol looked up through the
# handle of one of its extensions is searched in the libraries it needs.
H5PY_HDF5 = ctypes.CDLL(h5py.h5p.__file__)
SHARED_ATTRIBUTES, SHARED_DATATYPES = 1 << 12, 1 << 3  # H5O_SHMESG_ATTR_FLAG, H5O_SHMESG_DTYPE_FLAG

needs_newer_h5py = pytest.mark.skipif(h5py.version.hdf5_version_tuple < (1, 12, 0),
                                      reason="h5py's HDF5 writes no datatypes of version 4")


@pytest.fixture(autouse=True)
def perturbed_memory(monkeypatch):
    monkeypatch.setenv("MALLOC_PERTURB_", "165")


def sound_scan(path):
    """A scan the module wrote, read first in each child: it leaves decoded string attributes behind."""
    header = vx.SAMHeader(2, 3, COLS, 100.0, 0, 1.0, mode="pulse-echo", cellid="c1")
    vx.SAMScan.from_data(VALUES, header, samlabels=vx.SAMLabels(np.array([0, 1] * 3, np.int8), NAMES)).to_h5sam(path)
    return path


def sound_job(tmp_path):
    path = sound_scan(str(tmp_path / "sound.h5sam"))
    return job(path, "data", "sound scan", dict.fromkeys(READERS["data"], ("values", VALUES)) | {"lazy open": ("opens",)})


def newer_file(path, shared=0, sizes=None):
    """A file written with libver "v112" (h5py's bools become enumerations of datatype version 4)."""
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    if shared:
        assert H5PY_HDF5.H5Pset_shared_mesg_nindexes(ctypes.c_int64(fcpl.id), 1) >= 0
        assert H5PY_HDF5.H5Pset_shared_mesg_index(ctypes.c_int64(fcpl.id), 0, shared, 1) >= 0
    if sizes:
        fcpl.set_sizes(*sizes)
    fapl = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    fapl.set_libver_bounds(h5py.h5f.LIBVER_V112, h5py.h5f.LIBVER_V112)
    return h5py.File(h5py.h5f.create(path.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl, fapl=fapl))


def header_attributes(g):
    """The scan's extents and two variable-length strings."""
    for name, value in [("nlines", 3), ("scanspline", 2), ("scanlen", COLS)]:
        g.attrs[name] = np.int64(value)
    g.attrs["mode"] = "pulse-echo"
    g.attrs["cellid"] = "c1"
    return g


def compact_group(f):
    """/header keeping every attribute in the header itself, however many there are."""
    gcpl = h5py.h5p.create(h5py.h5p.GROUP_CREATE)
    assert H5PY_HDF5.H5Pset_attr_phase_change(ctypes.c_int64(gcpl.id), 65535, 0) >= 0
    return h5py.Group(h5py.h5g.create(f.id, b"header", gcpl=gcpl))


def header_group(f):
    return header_attributes(f.create_group("header"))


def write(path, build, shared=0, sizes=None):
    with newer_file(path, shared, sizes) as f:
        build(f)
        f.create_dataset("data", data=VALUES)
    return path


def plain_bool(name="flag"):
    def build(f):
        header_group(f).attrs[name] = np.bool_(True)
    return build


def committed_bool(f):
    f["bool"] = np.dtype(bool)
    header_group(f).attrs.create("flag", True, dtype=f["bool"])


def many_continuation_blocks(f):
    """Each attribute in a continuation block of its own (a dataset made between two keeps the header's last
    block from growing): 300 blocks, the bool in the last."""
    g = header_attributes(compact_group(f))
    other = f.create_group("other")
    for i in range(300):
        g.attrs[f"pad{i}"] = np.zeros(100, np.int8)
        other.create_dataset(f"d{i}", data=np.zeros(8, np.int8))
    g.attrs["flag"] = np.bool_(True)


def large_header(f):
    """A header of 18 MB, the other attributes and the bool at its end."""
    g = compact_group(f)
    for i in range(300):
        g.attrs[f"pad{i}"] = np.zeros(60000, np.int8)
    header_attributes(g).attrs["flag"] = np.bool_(True)


def dense_storage(f):
    """More attributes than a header keeps: all of them in a fractal heap, indexed by a B-tree of names."""
    g = header_group(f)
    for i in range(10):
        g.attrs[f"extra{i}"] = np.int64(i)
    g.attrs["flag"] = np.bool_(True)


# (how the file is written, the text of the refusal with libhdf5 1.10, and with a newer one: None for the values)
LAYOUTS = {
    "committed datatype": (lambda p: write(p, committed_bool), None),
    "shared attribute messages": (lambda p: write(p, plain_bool(), SHARED_ATTRIBUTES), None),
    "shared datatype messages": (lambda p: write(p, plain_bool(), SHARED_DATATYPES), None),
    # HDF5 2.0 writes the global heap of such a file with a collection size that no release reads (h5py
    # included): the first string read is refused.
    "offsets and lengths of 16 bytes": (
        lambda p: write(p, plain_bool(), sizes=(16, 16)),
        re.compile(r"the header attribute (mode|cellid) of /header refers to a damaged heap collection")),
    "300 continuation blocks": (lambda p: write(p, many_continuation_blocks), None),
    "a header of 18 MB": (lambda p: write(p, large_header), None),
    "dense storage": (lambda p: write(p, dense_storage), None),
}


def scan_expectations(refusal):
    """Every scan reader refuses with `refusal`, or (None) reads the values."""
    if refusal is None:
        return dict.fromkeys(READERS["data"], ("values", VALUES)) | {"lazy open": ("opens",)}
    return dict.fromkeys(READERS["data"], ("error", refusal)) | {"lazy": ("any",), "lazy again": ("any",)}


@needs_newer_h5py
@pytest.mark.parametrize("layout", LAYOUTS)
def test_newer_datatype_is_refused_wherever_it_lies(tmp_path, layout):
    make, newer_text = LAYOUTS[layout]
    path = make(str(tmp_path / "newer.h5sam"))
    with h5py.File(path, "r") as f:
        header = h5py.h5o.get_info(f["header"].id).hdr
    # Beyond the 256 blocks and the 16 MiB where the check once stopped looking.
    assert {"300 continuation blocks": header.nchunks > 256, "a header of 18 MB": header.space.total > 16 << 20}.get(
        layout, True)
    if RELEASE < (1, 12, 0):
        refusal = f"the header attribute flag of /header needs a newer HDF5: its datatype is of version 4, {NEWER}"
    else:
        refusal = newer_text
    read_and_check([sound_job(tmp_path), job(path, "data", layout, scan_expectations(refusal))])


# Names as stored: UTF-8 kept, a byte that is not UTF-8 shown as U+FFFD.
NAMES_AS_STORED = {"non-ASCII": ("flag_é€", "flag_é€"), "not UTF-8": (b"\xff\xfeflag", "\ufffd\ufffdflag")}


@needs_newer_h5py
@pytest.mark.parametrize("stored", NAMES_AS_STORED)
def test_refusal_names_the_attribute_as_stored(tmp_path, stored):
    name, shown = NAMES_AS_STORED[stored]
    path = write(str(tmp_path / "named.h5sam"), plain_bool(name))
    refusal = (f"the header attribute {shown} of /header needs a newer HDF5: its datatype is of version 4, {NEWER}"
               if RELEASE < (1, 12, 0) else None)
    read_and_check([sound_job(tmp_path), job(path, "data", stored, scan_expectations(refusal))])


def attribute_message(data, name):
    """Where the version-1 attribute message of `name` starts in a module-written file (a version-1 header)."""
    stored = name.encode() + b"\0"
    at = data.index(struct.pack("<BxH", 1, len(stored)) + data[data.index(stored) - 4:data.index(stored)])
    assert data[at + 8:at + 8 + len(stored)] == stored
    return at


def empty_name(data, at):
    """A name size of 0 before the name's bytes: libhdf5 1.10 would read the datatype from the name."""
    struct.pack_into("<H", data, at + 2, 0)


def zero_byte_in_name(data, at):
    data[at + 8 + len("scan")] = 0


def value_past_message(data, at):
    """The datatype of the int64 made to claim 2049 bytes, more than the message holds."""
    struct.pack_into("<I", data, at + 8 + len("scanlen\0") + 4, 2049)


# (what is done to the message of "scanlen", the refusal with libhdf5 1.10), each of which crashes it beside
# the strings it decoded.
DAMAGED_MESSAGES = {
    "empty name": (empty_name, f"the header attribute  of /header needs a newer HDF5: its name is empty, {NEWER}"),
    "zero byte in the name": (zero_byte_in_name, "the header attribute scan of /header needs a newer HDF5: its name "
                                                 f"does not end where its message says, {NEWER}"),
    "value past its message": (value_past_message, "the header attributes of /header cannot be checked: the value "
                                                   "of the attribute scanlen runs past its message"),
}


@pytest.mark.parametrize("damage", DAMAGED_MESSAGES)
def test_attribute_messages_that_libhdf5_1_10_cannot_decode(tmp_path, damage):
    path = sound_scan(str(tmp_path / "damaged.h5sam"))
    data = bytearray(open(path, "rb").read())
    damage_message, refusal = DAMAGED_MESSAGES[damage]
    damage_message(data, attribute_message(data, "scanlen"))
    open(path, "wb").write(data)
    if RELEASE < (1, 12, 0):
        expect = scan_expectations(refusal)
    else:
        expect = dict.fromkeys(READERS["data"], ("any",))
    read_and_check([sound_job(tmp_path), job(path, "data", damage, expect)])


def test_continuation_loop_is_refused_in_bounded_memory(tmp_path):
    """The header's continuation message made to lead back to the header's own first chunk."""
    path = sound_scan(str(tmp_path / "loop.h5sam"))
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f["header"].id).addr
    data = bytearray(open(path, "rb").read())
    first, size = address + 16, struct.unpack_from("<I", data, address + 8)[0]
    at = first
    while struct.unpack_from("<H", data, at)[0] != 0x10:  # messages of 8-byte headers, 8-byte aligned
        at += 8 + struct.unpack_from("<H", data, at + 2)[0]
        assert at < first + size, "the header has no continuation message"
    struct.pack_into("<QQ", data, at + 8, first, size)
    open(path, "wb").write(data)
    expect = dict.fromkeys(READERS["data"], ("error", None)) | {"lazy": ("any",), "lazy again": ("any",)}
    read_and_check([sound_job(tmp_path), job(path, "data", "loop", expect,
                                             bounds=dict.fromkeys(READERS["data"], GROWTH_BOUND_KIB))])


# ------------------------------------------------------------------------------------------ heap references

def stored_reference(data, length):
    """Where the first heap reference of `length` bytes to a global heap collection of the file lies, and the
    collection's address: references into one collection only."""
    found = [(data.index(struct.pack("<IQ", length, c)), c) for c in range(len(data)) if data.startswith(b"GCOL", c)
             if struct.pack("<IQ", length, c) in data]
    assert len(found) == 1
    return found[0]


def test_string_attribute_claiming_4_gib_is_refused(tmp_path):
    """A 17 kB scan whose "mode" claims 4 GiB: libhdf5 1.10 would allocate them twice before it looked."""
    path = sound_scan(str(tmp_path / "claims.h5sam"))
    data = bytearray(open(path, "rb").read())
    at, _ = stored_reference(data, len("pulse-echo"))
    assert len(data) < 20000
    data[at:at + 4] = struct.pack("<I", 0xFFFFFFFF)
    open(path, "wb").write(data)
    refusal = "the header attribute mode of /header claims 4294967295 bytes of a heap object that holds 10"
    read_and_check([sound_job(tmp_path), job(path, "data", "4 GiB mode", scan_expectations(refusal),
                                             bounds=dict.fromkeys(READERS["data"], GROWTH_BOUND_KIB))])


LABEL_LAYOUTS = {"contiguous": {}, "chunked": {"chunks": (1,)}, "compact": None}


def string_labels(path, layout):
    """The scan with `label_names` as h5py writes a list of str: variable-length strings in a global heap."""
    sound_scan(path)
    with h5py.File(path, "a") as f:
        del f["label_names"]
        if LABEL_LAYOUTS[layout] is None:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            space = h5py.h5s.create_simple((len(NAMES),))
            dataset = h5py.Dataset(h5py.h5d.create(f.id, b"label_names", h5py.h5t.py_create(h5py.string_dtype(), logical=True),
                                                   space, dcpl=dcpl))
            dataset[...] = np.array(NAMES, dtype=h5py.string_dtype())
        else:
            f.create_dataset("label_names", data=NAMES, dtype=h5py.string_dtype(), **LABEL_LAYOUTS[layout])
    return path


def free_space_of_no_size(data, at, collection):
    """The collection's free space made to claim 0 bytes: libhdf5 1.10 then walks the collection for ever."""
    object_at = collection + 16
    while struct.unpack_from("<H", data, object_at)[0] != 0:
        object_at += 16 + (struct.unpack_from("<Q", data, object_at + 8)[0] + 7) // 8 * 8
    struct.pack_into("<Q", data, object_at + 8, 0)


# (what the file is made to hold, given the first reference's place and its collection's; the refusal)
DAMAGED_REFERENCES = {
    "claims 1 GiB": (lambda data, at, collection: struct.pack_into("<I", data, at, 1 << 30),
                     "element 0 of /label_names claims 1073741824 bytes of a heap object that holds 7"),
    "collection outside the file": (lambda data, at, collection: struct.pack_into("<Q", data, at + 4, FAR),
                                    "element 0 of /label_names refers to a heap collection outside the file"),
    "free space of no size": (free_space_of_no_size, "element 0 of /label_names refers to a damaged heap collection"),
}


@pytest.mark.parametrize("layout", LABEL_LAYOUTS)
@pytest.mark.parametrize("damage", [None, *DAMAGED_REFERENCES])
def test_label_name_references_are_checked_before_they_are_read(tmp_path, layout, damage):
    path = string_labels(str(tmp_path / "names.h5sam"), layout)
    if damage is None:
        expect = dict.fromkeys(READERS["label_names"], ("values", NAMES))
    else:
        data = bytearray(open(path, "rb").read())
        damage_file, refusal = DAMAGED_REFERENCES[damage]
        damage_file(data, *stored_reference(data, len(NAMES[0])))
        open(path, "wb").write(data)
        expect = dict.fromkeys(READERS["label_names"], ("error", refusal))
    read_and_check([sound_job(tmp_path), job(path, "label_names", f"{layout}: {damage}", expect,
                                             bounds=dict.fromkeys(READERS["label_names"], GROWTH_BOUND_KIB))])
