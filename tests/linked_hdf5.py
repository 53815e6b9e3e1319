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
