"""Files rewritten or made for the readers' tests: a user block before HDF5's data, space managed in pages, an
extent short of the stored chunks, a deflate bomb; the checksum that HDF5 keeps of its metadata, for edits that
keep it right."""

import functools
import os
import struct
import zlib

import h5py


def move_behind_user_block(path):
    """Rewrites the file with a user block of 512 bytes before HDF5's address 0: the chunks that HDF5 lists are
    then read from the file's descriptor 512 bytes past the addresses that the file keeps for them."""
    moved = path + ".moved"
    with h5py.File(path, "r") as source, h5py.File(moved, "w", userblock_size=512) as target:
        for name in source:
            source.copy(name, target)
    os.replace(moved, path)
    with h5py.File(path, "r") as f:
        assert f.userblock_size == 512


def move_into_paged_file(path):
    """Rewrites the file as one whose space HDF5 manages in pages (a superblock of version 3 and its extension,
    which holds the file-space information)."""
    moved = path + ".paged"
    with h5py.File(path, "r") as source, h5py.File(moved, "w", libver=("v110", "latest"), fs_strategy="page") as target:
        for name in source:
            source.copy(name, target)
        target.attrs.update(source.attrs)
    os.replace(moved, path)


DATASPACE_MESSAGE = 0x01


def hide_rows_past(path, name, rows):
    """Rewrites the extent of dataset `name` to `rows` rows, its maximum left as it is: the chunks stored past
    them stay in the chunk index, which then lists chunks outside the dataset. Object headers of version 1 and
    2 (its checksum kept right), dimensions of 8 bytes."""
    with h5py.File(path, "r") as f:
        address = h5py.h5o.get_info(f[name].id).addr
        stored = f[name].shape
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at, block = next((at, block) for kind, at, _, block in header_messages(data, address)
                     if kind == DATASPACE_MESSAGE)
    dims = at + (8 if data[at] == 1 else 4)  # after version, rank, flags and (version 1) five reserved bytes
    assert data[at + 1] == len(stored) and struct.unpack_from("<Q", data, dims)[0] == stored[0] > rows
    struct.pack_into("<Q", data, dims, rows)
    if block is not None:
        start, checksum = block
        struct.pack_into("<I", data, checksum, metadata_checksum(data[start:checksum]))
    with open(path, "r+b") as f:
        f.write(data)
    with h5py.File(path, "r") as f:
        assert f[name].shape == (rows,) + stored[1:]


def metadata_checksum(data):
    """Bob Jenkins' lookup3 hash (hashlittle, seed 0) of `data`: the checksum that ends HDF5's newer metadata
    blocks."""
    m = 0xFFFFFFFF
    rot = lambda x, k: ((x << k) | (x >> (32 - k))) & m
    a = b = c = (0xDEADBEEF + len(data)) & m
    words = lambda at: [int.from_bytes(bytes(data[at + i:at + i + 4]).ljust(4, b"\0"), "little") for i in (0, 4, 8)]
    at = 0
    while len(data) - at > 12:
        w = words(at)
        a, b, c = (a + w[0]) & m, (b + w[1]) & m, (c + w[2]) & m
        for s1, s2, s3 in ((4, 6, 8), (16, 19, 4)):
            a = (a - c) & m ^ rot(c, s1); c = (c + b) & m
            b = (b - a) & m ^ rot(a, s2); a = (a + c) & m
            c = (c - b) & m ^ rot(b, s3); b = (b + a) & m
        at += 12
    if at == len(data):
        return c
    w = words(at)  # the last 1 to 12 bytes, padded with zeros
    v = [(a + w[0]) & m, (b + w[1]) & m, (c + w[2]) & m]
    for x, y, k in ((2, 1, 14), (0, 2, 11), (1, 0, 25), (2, 1, 16), (0, 2, 4), (1, 0, 14), (2, 1, 24)):
        v[x] = ((v[x] ^ v[y]) - rot(v[y], k)) & m
    return v[2]


def header_messages(data, address):
    """(type, where its data starts, its size, the checksummed block that holds it: (start, where its checksum
    lies), or None) of each message of the object header at `address`, continuation blocks followed; headers of
    version 1 and 2, offsets and lengths of 8 bytes."""
    pending = []
    if data[address:address + 4] == b"OHDR":
        flags = data[address + 5]
        at = address + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
        width = 1 << (flags & 3)
        start = at + width
        pending.append((address, start, start + int.from_bytes(data[at:at + width], "little")))
        prefix = 6 if flags & 0x04 else 4  # type, size, flags and where tracked a creation order
    else:
        assert data[address] == 1, "not an object header"
        pending.append((None, address + 16, address + 16 + struct.unpack_from("<I", data, address + 8)[0]))
        prefix = 8
    while pending:
        block, at, end = pending.pop(0)
        while at + prefix <= end:
            if prefix == 8:
                kind, size = struct.unpack_from("<HH", data, at)
            else:
                kind, size = data[at], struct.unpack_from("<H", data, at + 1)[0]
            yield kind, at + prefix, size, None if block is None else (block, end)
            if kind == 0x10:  # a continuation: its block's address and length
                more, length = struct.unpack_from("<QQ", data, at + prefix)
                if block is None:
                    pending.append((None, more, more + length))
                else:
                    assert data[more:more + 4] == b"OCHK"
                    pending.append((more, more + 4, more + length - 4))
            at += prefix + size


@functools.cache
def bomb_stream():
    """A stream of under 2 MiB that inflates to 400 MiB of zeros, made and checked a MiB at a time."""
    z = zlib.compressobj(9)
    zeros = bytes(1 << 20)
    raw = b"".join(z.compress(zeros) for _ in range(400)) + z.flush()
    inflate, rest, total = zlib.decompressobj(), raw, 0
    while rest:
        total += len(inflate.decompress(rest, 1 << 24))
        rest = inflate.unconsumed_tail
    assert total + len(inflate.flush()) == 400 << 20 and len(raw) < 2 << 20
    return raw
