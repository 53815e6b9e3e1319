"""Header attributes, heap references and the objects on the way to the names read, checked before libhdf5
follows them: every layout of an object header that a newer HDF5 writes (h5py from PyPI writes them), names as
stored, damaged attribute messages and committed datatypes, variable-length strings whose references do not
match their heap objects, and damaged root groups, dataset headers and superblocks. Each file is read in a child
process with MALLOC_PERTURB_ set (fresh memory non-zero, as in a long-running process), after a sound scan."""

import ctypes
import io
import re
import struct

import h5py
import numpy as np
import pytest

import _veltrix as vx
import linked_hdf5
from file_surgery import header_messages, metadata_checksum, move_into_paged_file
from reading_child import READERS, job, read_and_check

ROWS, COLS = 6, 4
VALUES = np.arange(ROWS * COLS, dtype=np.int8).reshape(ROWS, COLS)
NAMES = ["healthy", "damaged"]
GROWTH_BOUND_KIB = 64 << 10  # what a read may hold beside its output
RELEASE = linked_hdf5.release()
NEWER = f"which libhdf5 {'.'.join(map(str, RELEASE))} cannot read"
FAR = 1 << 40  # an address far beyond any file here
DATATYPE_MESSAGE, FILE_SPACE_MESSAGE = 0x03, 0x17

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


def many_attributes(count, size=0):
    """/header with `count` more attributes, in dense storage: int64s, or arrays of `size` bytes (which the readers
    skip, and check)."""
    def build(f):
        g = header_group(f)
        for i in range(count):
            g.attrs[f"extra{i}"] = np.zeros(size, np.int8) if size else np.int64(i)
    return build


# (how /header is written, the fewest indirect blocks of the heap of its attributes): past one direct block, the
# heap's root is an indirect block whose rows hold direct blocks, from row 2 on each twice the size of the row
# before; past its rows of direct blocks (512 KiB as h5py's libhdf5 lays the heap out), rows of indirect blocks.
DENSE_HEAPS = {
    "250 attributes": (many_attributes(250), 1),
    "200 attributes of 4000 bytes": (many_attributes(200, 4000), 2),
}


@pytest.mark.parametrize("heap", DENSE_HEAPS)
def test_attributes_anywhere_in_a_dense_heap_are_read(tmp_path, heap):
    build, indirect_blocks = DENSE_HEAPS[heap]
    path = write(str(tmp_path / "dense.h5sam"), build)
    assert open(path, "rb").read().count(b"FHIB") >= indirect_blocks
    read_and_check([sound_job(tmp_path), job(path, "data", heap, scan_expectations(None))])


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


def datatype_of(at, name):
    """Where the datatype of the version-1 attribute message at `at`, named `name`, starts."""
    return at + 8 + (len(name) + 1 + 7) // 8 * 8


def empty_name(data, at, name):
    """A name size of 0 before the name's bytes: libhdf5 1.10 would read the datatype from the name."""
    struct.pack_into("<H", data, at + 2, 0)


def zero_byte_in_name(data, at, name):
    data[at + 8 + len("scan")] = 0


def datatype_size(size):
    """The size field of the attribute's datatype made `size`."""
    return lambda data, at, name: struct.pack_into("<I", data, datatype_of(at, name) + 4, size)


# (the attribute, what is done to its message, the refusal with libhdf5 1.10, whether a newer one refuses it
# too), each of which crashes libhdf5 1.10 beside the attributes it decoded.
DAMAGED_MESSAGES = {
    "empty name": ("scanlen", empty_name,
                   f"the header attribute  of /header needs a newer HDF5: its name is empty, {NEWER}", False),
    "zero byte in the name": ("scanlen", zero_byte_in_name, "the header attribute scan of /header needs a newer "
                                                            f"HDF5: its name does not end where its message says, {NEWER}",
                              False),
    # The int64 made to claim 2049 bytes, more than the message holds.
    "value past its message": ("scanlen", datatype_size(2049), "the header attributes of /header cannot be checked: "
                                                               "the value of the attribute scanlen runs past its message",
                               False),
    # The int64 made to claim 16 bytes: more than the 8 left after its name, datatype and dataspace, fewer than
    # the 48 of its message.
    "value past what is left of its message": (
        "scanlen", datatype_size(16), "the header attributes of /header cannot be checked: the value of the "
                                      "attribute scanlen runs past its message", False),
    # libhdf5 sizes a variable-length value by the field, not as the heap reference it is.
    "variable-length string of 4096 bytes": (
        "mode", datatype_size(4096), "the header of /header is damaged: the variable-length datatype of the "
                                     "attribute mode is of 4096 bytes, not the 16 of a heap reference", True),
}


@pytest.mark.parametrize("damage", DAMAGED_MESSAGES)
def test_attribute_messages_that_libhdf5_1_10_cannot_decode(tmp_path, damage):
    path = sound_scan(str(tmp_path / "damaged.h5sam"))
    data = bytearray(open(path, "rb").read())
    name, damage_message, refusal, everywhere = DAMAGED_MESSAGES[damage]
    damage_message(data, attribute_message(data, name), name)
    open(path, "wb").write(data)
    if RELEASE < (1, 12, 0) or everywhere:
        expect = scan_expectations(refusal)
    else:
        expect = dict.fromkeys(READERS["data"], ("any",))
    read_and_check([sound_job(tmp_path), job(path, "data", damage, expect)])


def committed_type_scan(path, libver, attribute, dtype):
    """A scan whose header attribute `attribute` is of the committed datatype /type, made last; the address of
    /type's object header."""
    with h5py.File(path, "w", libver=libver) as f:
        f["type"] = dtype
        g = header_attributes(f.create_group("header"))
        g.attrs.create(attribute, g.attrs[attribute], dtype=f["type"])
        f.create_dataset("data", data=VALUES)
        return h5py.h5o.get_info(f["type"].id).addr


def committed_size(size):
    """The size field of the committed datatype made `size`, its checksum (where kept) left as it was."""
    def damage(data, header):
        at = next(at for kind, at, _, _ in header_messages(data, header) if kind == DATATYPE_MESSAGE)
        struct.pack_into("<I", data, at + 4, size)
    return damage


# (the libver bounds, the attribute and its datatype, what is done to /type, the refusal): each crashes libhdf5
# 1.10, or makes it fail and print its error stack.
DAMAGED_COMMITTED_TYPES = {
    "variable-length string of 4096 bytes": (
        ("earliest", "v108"), "mode", h5py.string_dtype(), committed_size(4096),
        "the header of /header is damaged: the variable-length datatype of the attribute mode is of 4096 bytes, "
        "not the 16 of a heap reference"),
    # A header of version 2 keeps the datatype in a continuation block.
    "stale checksum of a continuation block": (
        ("v108", "v108"), "mode", h5py.string_dtype(), committed_size(4096),
        "the header of /header is damaged: the checksum of a continuation block of an object header does not match"),
    "integer of 0 bytes": (
        ("earliest", "v108"), "scanlen", np.dtype("<i8"), committed_size(0),
        "the header of /header is damaged: the datatype of the attribute scanlen is of 0 bytes"),
}


@pytest.mark.parametrize("damage", DAMAGED_COMMITTED_TYPES)
def test_damaged_committed_datatypes_are_refused(tmp_path, damage):
    libver, attribute, dtype, damage_type, refusal = DAMAGED_COMMITTED_TYPES[damage]
    path = str(tmp_path / "committed.h5sam")
    header = committed_type_scan(path, libver, attribute, dtype)
    data = bytearray(open(path, "rb").read())
    damage_type(data, header)
    open(path, "wb").write(data)
    read_and_check([sound_job(tmp_path), job(path, "data", damage, scan_expectations(refusal))])


def test_continuation_loop_is_refused_in_bounded_memory(tmp_path):
    """The header's continuation message made to lead back to the header's own first chunk. With libhdf5 1.10 the
    readers walk /header's chunks before libhdf5 opens it, and their walk finds the loop (libhdf5 1.10 would
    follow it); a newer libhdf5 opens the header itself and refuses a chunk met twice first, before the check of
    the attributes walks it: there, what the test guards is that the read fails in bounded memory (the walk's
    own refusal of loops, on any release, is ObjectHeader.EveryChunkOnceAndNoMessagePastIt's)."""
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
    refusal = "the header of /header is damaged: its continuation blocks form a loop" if RELEASE < (1, 12, 0) else None
    expect = dict.fromkeys(READERS["data"], ("error", refusal)) | {"lazy": ("any",), "lazy again": ("any",)}
    read_and_check([sound_job(tmp_path), job(path, "data", "loop", expect,
                                             bounds=dict.fromkeys(READERS["data"], GROWTH_BOUND_KIB))])


# ------------------------------------------------------------------------------------------ heap references

def stored_reference(data, length, last=False):
    """Where the first heap reference of `length` bytes to a global heap collection lies, and the collection's
    address: the file's one collection, or its last (written after the others)."""
    collections = [c for c in range(len(data)) if data.startswith(b"GCOL", c)]
    assert last or len(collections) == 1
    return data.index(struct.pack("<IQ", length, collections[-1])), collections[-1]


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


def string_labels(path, layout, names=NAMES):
    """The scan with `label_names` as h5py writes a list of str: variable-length strings in a global heap."""
    sound_scan(path)
    with h5py.File(path, "a") as f:
        del f["label_names"]
        if LABEL_LAYOUTS[layout] is None:
            dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            dcpl.set_layout(h5py.h5d.COMPACT)
            space = h5py.h5s.create_simple((len(names),))
            dataset = h5py.Dataset(h5py.h5d.create(f.id, b"label_names", h5py.h5t.py_create(h5py.string_dtype(), logical=True),
                                                   space, dcpl=dcpl))
            dataset[...] = np.array(names, dtype=h5py.string_dtype())
        else:
            f.create_dataset("label_names", data=names, dtype=h5py.string_dtype(), **LABEL_LAYOUTS[layout])
    return path


def collection_objects(data, collection):
    """(index, where its header lies) of each object of the collection at `collection`, the free space (index 0)
    last."""
    object_at = collection + 16
    while True:
        index = struct.unpack_from("<H", data, object_at)[0]
        yield index, object_at
        if index == 0:
            return
        object_at += 16 + (struct.unpack_from("<Q", data, object_at + 8)[0] + 7) // 8 * 8


def free_space_of_no_size(data, at, collection):
    """The collection's free space made to claim 0 bytes: libhdf5 then walks the collection for ever."""
    struct.pack_into("<Q", data, next(o for index, o in collection_objects(data, collection) if index == 0) + 8, 0)


def object_past_collection(data, at, collection):
    """The size of the first name's object made to run 8 bytes past the end of its collection."""
    index = struct.unpack_from("<I", data, at + 12)[0]
    object_at = next(o for i, o in collection_objects(data, collection) if i == index)
    end = collection + struct.unpack_from("<Q", data, collection + 8)[0]
    struct.pack_into("<Q", data, object_at + 8, end - (object_at + 16) + 8)


def claimed_length(length):
    return lambda data, at, collection: struct.pack_into("<I", data, at, length)


# (the names stored, what the file is made to hold given the first name's reference and its collection's place,
# the refusal)
DAMAGED_REFERENCES = {
    "claims 1 GiB": (NAMES, claimed_length(1 << 30),
                     "element 0 of /label_names claims 1073741824 bytes of a heap object that holds 7"),
    # libhdf5 1.10 copies the whole object into a buffer of the length claimed.
    "claims fewer bytes": (NAMES, claimed_length(3), "element 0 of /label_names claims 3 bytes of a heap object "
                                                     "that holds 7"),
    # Objects are padded to 8 bytes; the string is the 7 of its object.
    "claims its padded size": (NAMES, claimed_length(8), "element 0 of /label_names claims 8 bytes of a heap object "
                                                         "that holds 7"),
    "collection outside the file": (NAMES, lambda data, at, collection: struct.pack_into("<Q", data, at + 4, FAR),
                                    "element 0 of /label_names refers to a heap collection outside the file"),
    "object past its collection": (NAMES, object_past_collection,
                                   "element 0 of /label_names refers to a damaged heap collection"),
    "free space of no size": (NAMES, free_space_of_no_size,
                              "element 0 of /label_names refers to a damaged heap collection"),
    # An empty string too is an object of its collection, which libhdf5 reads.
    "empty strings beside free space of no size": (["", ""], free_space_of_no_size,
                                                  "element 0 of /label_names refers to a damaged heap collection"),
}


@pytest.mark.parametrize("layout", LABEL_LAYOUTS)
@pytest.mark.parametrize("damage", [None, *DAMAGED_REFERENCES])
def test_label_name_references_are_checked_before_they_are_read(tmp_path, layout, damage):
    if damage is None:
        path = string_labels(str(tmp_path / "names.h5sam"), layout)
        expect = dict.fromkeys(READERS["label_names"], ("values", NAMES))
    else:
        names, damage_file, refusal = DAMAGED_REFERENCES[damage]
        path = string_labels(str(tmp_path / "names.h5sam"), layout, names)
        data = bytearray(open(path, "rb").read())
        damage_file(data, *stored_reference(data, len(names[0]), last=True))
        open(path, "wb").write(data)
        expect = dict.fromkeys(READERS["label_names"], ("error", refusal))
    read_and_check([sound_job(tmp_path), job(path, "label_names", f"{layout}: {damage}", expect,
                                             bounds=dict.fromkeys(READERS["label_names"], GROWTH_BOUND_KIB))])


# ------------------------------------------------------------------------ the objects on the way to the names

def sound_dataset(path):
    vx.io.convert_h5sam_to_h5samd([sound_scan(path + ".h5sam")], path)
    return path


# (how the file is made, what it is read for, its values)
FILE_KINDS = {"scan": (sound_scan, "data", VALUES), "dataset": (sound_dataset, "X", VALUES.astype(np.float32))}


def root_group(data):
    """The root group's object header, and the B-tree and local heap of its symbol table as a superblock of
    version 0 caches them."""
    assert data[8] == 0
    return struct.unpack_from("<Q", data, 64)[0], *struct.unpack_from("<QQ", data, 80)


def root_heap_data_outside(data, target):
    _, _, heap = root_group(data)  # "HEAP", version, 3 reserved bytes, data size, free list, data address
    struct.pack_into("<Q", data, heap + 24, FAR)


def root_table_without_heap(data, target):
    """The root's symbol-table message made to name its B-tree as its heap too (as in HDF5's own damaged file
    corrupt_stab_msg.h5, the message disagrees with the superblock)."""
    header, btree, _ = root_group(data)
    kind, at, _, _ = next(header_messages(data, header))
    assert kind == 0x11
    struct.pack_into("<Q", data, at + 8, btree)


def root_name_outside_heap(data, target):
    """The first name of the root's symbol-table node made to lie far beyond its local heap."""
    _, btree, _ = root_group(data)
    node = struct.unpack_from("<Q", data, btree + 24 + 8)[0]  # the leaf's first child, after its first key
    assert data[node:node + 4] == b"SNOD"
    struct.pack_into("<Q", data, node + 8, FAR)


def filter_name_without_end(data, target):
    """The zero byte that ends the name of the deflate filter in the target's header made a letter."""
    with h5py.File(io.BytesIO(bytes(data)), "r") as f:
        header = h5py.h5o.get_info(f[target].id).addr
    at = data.index(b"deflate\0", header)
    data[at + len("deflate")] = ord("X")


def superblock_checksum(data, target):
    data[44] ^= 1  # of a superblock of version 2 or 3, offsets and lengths of 8 bytes


def page_size_of_zero(data, target):
    """The page size of the file-space information in the superblock's extension made 0, its checksum kept."""
    extension = struct.unpack_from("<Q", data, 20)[0]
    at, (start, checksum) = next((at, block) for kind, at, _, block in header_messages(data, extension)
                                 if kind == FILE_SPACE_MESSAGE)
    struct.pack_into("<Q", data, at + 11, 0)  # after version, strategy, whether persistent, threshold
    struct.pack_into("<I", data, checksum, metadata_checksum(data[start:checksum]))


# (whether the file is made to manage its space in pages, what is done to it, the refusal with libhdf5 1.10
# ({} the target), and with a newer one: "as 1.10", "values", or "lookup" (the dataset readers refuse a lookup
# that fails, the scan readers some other failure of libhdf5)).
DAMAGED_OBJECTS = {
    "root heap data outside the file": (
        False, root_heap_data_outside, "the root group is damaged: the data of a local heap lies outside the file",
        "lookup"),
    "root symbol table without a heap": (
        False, root_table_without_heap, "the root group is damaged: a local heap is not one", "lookup"),
    "root name outside its heap": (
        False, root_name_outside_heap, "the root group is damaged: a name in a local heap runs past its data",
        "lookup"),
    "filter name without its end": (
        False, filter_name_without_end, "the header of /{} is damaged: a filter's name runs past its length",
        "values"),
    "superblock checksum": (
        True, superblock_checksum, "the superblock is damaged: the checksum of the superblock does not match",
        "as 1.10"),
    "page size of 0": (
        True, page_size_of_zero, "the superblock is damaged: the file-space information is not sound", "as 1.10"),
}


def object_expectations(target, outcome):
    """Every reader of `target` gives `outcome`; a lazy scan opens where the values are read, and where its open
    is refused, what its reads do is not asked."""
    expect = dict.fromkeys(READERS[target], outcome)
    if target == "data":
        expect |= {"lazy open": ("opens",)} if outcome[0] == "values" else {"lazy": ("any",), "lazy again": ("any",)}
    return expect


@pytest.mark.parametrize("kind", FILE_KINDS)
@pytest.mark.parametrize("damage", DAMAGED_OBJECTS)
def test_objects_on_the_way_to_the_names_read_are_checked(tmp_path, kind, damage):
    make, target, values = FILE_KINDS[kind]
    paged, damage_file, refusal, newer = DAMAGED_OBJECTS[damage]
    path = make(str(tmp_path / f"damaged.{'h5sam' if kind == 'scan' else 'h5samd'}"))
    if paged:
        move_into_paged_file(path)
    data = bytearray(open(path, "rb").read())
    damage_file(data, target)
    open(path, "wb").write(data)
    if RELEASE < (1, 12, 0) or newer == "as 1.10":
        outcome = ("error", refusal.format(target))
    elif newer == "values":
        outcome = ("values", values)
    else:
        outcome = ("error", None if kind == "scan" else re.compile(rf"cannot look {target} up in /: .+"))
    read_and_check([sound_job(tmp_path), job(path, target, f"{kind}: {damage}", object_expectations(target, outcome))])
