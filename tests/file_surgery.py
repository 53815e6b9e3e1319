"""Files rewritten or made for the readers' tests: a user block before HDF5's data, a deflate bomb."""

import functools
import os
import zlib

import h5py


def move_behind_user_block(path):
    """Rewrites the file with a user block of 512 bytes before HDF5's address 0: its chunks are then read
    through HDF5's own chunk reads instead of from the file's descriptor."""
    moved = path + ".moved"
    with h5py.File(path, "r") as source, h5py.File(moved, "w", userblock_size=512) as target:
        for name in source:
            source.copy(name, target)
    os.replace(moved, path)
    with h5py.File(path, "r") as f:
        assert f.userblock_size == 512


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
