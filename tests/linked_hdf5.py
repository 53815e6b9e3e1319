"""The libhdf5 that the module links (h5py carries a libhdf5 of its own), for tests whose outcome differs
between its releases."""

import ctypes
import functools

import _veltrix as vx


@functools.cache
def release():
    """(major, minor, patch) of the module's libhdf5: a symbol looked up through the module's handle is
    searched in the module and the libraries it needs."""
    numbers = [ctypes.c_uint() for _ in range(3)]
    assert ctypes.CDLL(vx.__file__).H5get_libversion(*map(ctypes.byref, numbers)) >= 0
    return tuple(n.value for n in numbers)


def chunk_index_type(path, name):
    """The H5D_chunk_index_t of a chunked dataset, as the module's libhdf5 opens it: 0 version 1 B-tree,
    1 single chunk, 2 implicit, 3 fixed array, 4 extensible array, 5 version 2 B-tree."""
    lib = ctypes.CDLL(vx.__file__)
    lib.H5Fopen.restype = lib.H5Dopen2.restype = ctypes.c_int64
    lib.H5Fopen.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int64]
    lib.H5Dopen2.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64]
    lib.H5Dget_chunk_index_type.argtypes = [ctypes.c_int64, ctypes.POINTER(ctypes.c_int)]
    lib.H5Dclose.argtypes = lib.H5Fclose.argtypes = [ctypes.c_int64]
    file = lib.H5Fopen(path.encode(), 0, 0)
    dataset = lib.H5Dopen2(file, name.encode(), 0) if file >= 0 else -1
    index = ctypes.c_int(-1)
    try:
        assert dataset >= 0 and lib.H5Dget_chunk_index_type(dataset, ctypes.byref(index)) >= 0
        return index.value
    finally:
        if dataset >= 0:
            lib.H5Dclose(dataset)
        if file >= 0:
            lib.H5Fclose(file)
