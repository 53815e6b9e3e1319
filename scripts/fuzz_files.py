#!/usr/bin/env python3
"""Fuzzes the module's file readers with mutated .h5sam and .h5samd files.

Seed files are written with the module. Structured mutants are made from them
with h5py: wrong dtypes and ranks, labels longer or shorter than the rows,
missing datasets, strings and odd types where numbers belong, huge declared
sizes over tiny data, cube shapes that do not fit X, damaged compressed chunks
and chunk layouts other than the module's. Byte mutants flip bits,
cut the file short and zero or scramble ranges of it. Every file is opened in a
fresh process, under a memory limit, through every reader (eager, lazy then
data and psd, io, dataset construction and load, converter): a child forked
from a server of its job slot, which imported NumPy and the module once. The
outcomes are printed as a table, with the top frames of every crash.

    python3 scripts/fuzz_files.py --quick              # structured mutants only: deterministic, a minute or two
    python3 scripts/fuzz_files.py --bytes 5000 -j 8    # and 5000 byte mutants (developers)

The exit status is 1 when a file crashed a reader, hung it or blew its memory
up; exceptions are the expected outcome for broken files. Crashes inside
libhdf5 itself on byte mutants are known (see docs/untrusted_files.md):
their frames show where they happened.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import queue
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

MIB = 1 << 20


# --------------------------------------------------------------------------- child side: the readers

def describe(error):
    text = str(error).splitlines()[0] if str(error) else ""
    return f"{type(error).__name__}: {text[:120]}"


def emit(record):
    print(json.dumps(record), flush=True)


def run_readers(path, memory_mb):
    """Opens `path` through every reader, printing a JSON line as each step starts and ends."""
    import faulthandler
    import resource

    faulthandler.enable()  # a crash prints the Python frames of the reader
    if memory_mb and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (memory_mb * MIB, resource.RLIM_INFINITY))
    import numpy as np
    import _veltrix as vx

    scratch = tempfile.mkdtemp(prefix="veltrix-fuzz-")

    def step(name, action):
        emit({"start": name})
        try:
            action()
            emit({"step": name, "outcome": "value"})
            return True
        except Exception as e:  # every failure of a reader is an outcome
            emit({"step": name, "outcome": describe(e)})
            return False

    def touch_scan(s):
        data = s.data
        int(np.asarray(data, dtype=np.int64).sum())
        s.labels.tolist()
        s.label_names
        s.starts
        s.header.to_json()
        s.samlabels.class_distribution()
        s.samlabels.to_dict()
        if len(s):
            s[0].tobytes()
        s.copy()

    def touch_dataset(prefix, d):
        step(prefix + "/X", lambda: (float(np.asarray(d.X, np.float64).sum()), d.num_samples, d.maxlen))
        step(prefix + "/spatial", lambda: (len(d.spatial), d.handler_ids.shape, d.cube_counts))
        cubes = min(len(d.cube_shapes), 4)
        step(prefix + "/cubes", lambda: [d.get_cube_X(i).shape for i in range(cubes)])
        if d.labels is not None:
            step(prefix + "/labels", lambda: (d.class_distribution(), d.to_one_hot().shape,
                                              [d.get_cube_labels(i).shape for i in range(cubes)]))
        if d.Z is not None:
            step(prefix + "/Z", lambda: [d.get_cube_Z(i).shape for i in range(cubes)])
        step(prefix + "/save", lambda: vx.SAMDataset.load(save_copy(d)).num_samples)

    def save_copy(d):
        out = os.path.join(scratch, "copy.h5samd")
        d.copy().save(out)
        return out

    if path.endswith(".h5sam"):
        step("eager", lambda: touch_scan(vx.SAMScan(path)))
        lazy = {}

        def lazy_open():
            s = lazy["scan"] = vx.SAMScan(path, True)
            len(s), s.labels.tolist(), s.label_names, s.starts, str(s.header)
        if step("lazy", lazy_open):
            step("lazy/data", lambda: lazy["scan"].data.shape)

        def lazy_psd():
            s = vx.SAMScan(path, True)
            n = max(1, min(16, s.scanlen))
            s.psd(nperseg=n, noverlap=n // 2)
        step("lazy/psd", lazy_psd)
        step("io", lambda: vx.io.read_h5sam(path))
        built = {}
        if step("dataset", lambda: built.update(d=vx.SAMDataset([vx.SAMScan(path)]))):
            touch_dataset("dataset", built["d"])
        out = os.path.join(scratch, "converted.h5samd")
        if step("convert", lambda: vx.io.convert_h5sam_to_h5samd([path], out)):
            loaded = {}
            if step("convert/load", lambda: loaded.update(d=vx.SAMDataset.load(out))):
                touch_dataset("convert/load", loaded["d"])
    else:
        loaded = {}
        if step("load", lambda: loaded.update(d=vx.SAMDataset.load(path))):
            touch_dataset("load", loaded["d"])
        step("io", lambda: vx.io.read_h5samd(path))

    shutil.rmtree(scratch, ignore_errors=True)
    emit({"maxrss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024})


def serve(memory_mb):
    """Imports NumPy and the module once, then opens each requested file in a forked child.

    A request is a JSON line on stdin: the file's path and the files for the child's stdout and
    stderr. The replies are JSON lines on stdout: the child's pid, then its exit status (minus the
    number of the signal that ended it). No file is opened and no reader runs before a fork, so
    every child starts from the same state as a fresh interpreter that imported the module.
    """
    import numpy  # noqa: F401
    import _veltrix  # noqa: F401

    emit({"ready": True})
    for line in sys.stdin:
        request = json.loads(line)
        pid = os.fork()
        if pid == 0:
            open_in_child(request, memory_mb)
        emit({"pid": pid})
        emit({"status": os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])})


def open_in_child(request, memory_mb):
    """The forked child of `serve`: runs the readers with its output in the requested files; never returns."""
    status = 1
    try:
        for fd, name in [(1, "stdout"), (2, "stderr")]:
            out = os.open(request[name], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(out, fd)
            os.close(out)
        run_readers(request["path"], memory_mb)
        status = 0
    except BaseException:  # as the interpreter would report it: the traceback, then exit status 1
        traceback.print_exc()
    finally:
        try:
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(status)  # not back into the server's loop, nor through its exit handlers


def write_seeds(directory):
    """Writes the seed files with the module."""
    import numpy as np
    import _veltrix as vx

    rng = np.random.default_rng(20240601)
    labelled = vx.SAMScan.from_data(
        rng.integers(-128, 128, size=(20, 64), dtype=np.int8),
        vx.SAMHeader(5, 4, 64, 100.0, -20, 25.0, mode="echo", cellid="c-1", extra={"gain": 3, "operator": "x"}),
        starts=list(range(20)),
        samlabels=vx.SAMLabels([i % 3 for i in range(20)], ["healthy", "crack", "void"]))
    plain = vx.SAMScan.from_data(rng.integers(-128, 128, size=(6, 16), dtype=np.int8),
                                 vx.SAMHeader(3, 2, 16, 50.0, 0, 10.0))
    other = vx.SAMScan.from_data(rng.integers(-128, 128, size=(4, 32), dtype=np.int8),
                                 vx.SAMHeader(2, 2, 32, 100.0, 0, 10.0),
                                 samlabels=vx.SAMLabels([0, 1, 1, 0], ["healthy", "void"]))
    labelled.to_h5sam(os.path.join(directory, "labelled.h5sam"))
    plain.to_h5sam(os.path.join(directory, "plain.h5sam"))
    dataset = vx.SAMDataset([labelled, other])
    dataset.Z = rng.standard_normal((24, 3)).astype(np.float32)
    dataset.V = rng.standard_normal((24, 2)).astype(np.float32)
    dataset.save(os.path.join(directory, "saved.h5samd"))
    vx.io.convert_h5sam_to_h5samd([os.path.join(directory, "labelled.h5sam"),
                                   os.path.join(directory, "plain.h5sam")],
                                  os.path.join(directory, "converted.h5samd"))


# --------------------------------------------------------------------------- parent side: the mutants

def structured_mutants():
    """(seed file, mutant name, h5py edit) for the deterministic run."""
    import zlib

    import h5py
    import numpy as np

    def replace(f, name, value=None, **create):
        if name in f:
            del f[name]
        if value is not None or create:
            f.create_dataset(name, data=value, **create)

    def data_of(f, name):
        return f[name][()]

    def set_attr(f, key, value):
        attrs = f["header"].attrs
        if key in attrs:
            del attrs[key]
        if isinstance(value, str) and value == "custom float":
            t = h5py.h5t.IEEE_F32LE.copy()
            t.set_fields(31, 20, 11, 0, 20)
            t.set_ebias(1023)
            h5py.h5a.create(f["header"].id, key.encode(), t, h5py.h5s.create(h5py.h5s.SCALAR)).write(
                np.array(2.5, np.float32))
        elif value is not None:
            attrs[key] = value

    out = []

    def add(seed, name, edit):
        out.append((seed, name, edit))

    # .h5sam: the samples
    for seed in ["labelled.h5sam", "plain.h5sam"]:
        for kind, convert in [
            ("float32", lambda d: d.astype(np.float32) * 1.5),
            ("float64 nan", lambda d: np.where(d > 0, np.nan, d.astype(np.float64))),
            ("int64 large", lambda d: d.astype(np.int64) * 10**12),
            ("uint8", lambda d: d.astype(np.uint8)),
            ("bool", lambda d: d > 0),
            ("strings", lambda d: d.astype("S4")),
            ("complex", lambda d: d.astype(np.complex64)),
            ("scalar", lambda d: d[0, 0]),
            ("1-D", lambda d: d.ravel()),
            ("3-D", lambda d: d[None]),
            ("no rows", lambda d: d[:0]),
            ("no columns", lambda d: d[:, :0]),
            ("twice the rows", lambda d: np.concatenate([d, d])),
            ("one more column", lambda d: np.concatenate([d, d[:, :1]], axis=1)),
        ]:
            add(seed, f"data {kind}", lambda f, c=convert: replace(f, "data", c(data_of(f, "data"))))
        for kind, create in [
            ("declared 2^40 x 2^20", dict(shape=(2**40, 2**20), dtype=np.int8, chunks=(1, 1024))),
            ("declared 2^33 x 2^31", dict(shape=(2**33, 2**31), dtype=np.int8, chunks=(1, 1024))),
            ("declared 3 x 2^40", dict(shape=(3, 2**40), dtype=np.int8, chunks=(1, 2**20))),
            ("unlimited", dict(shape=(20, 64), maxshape=(None, None), dtype=np.int8, chunks=(3, 7))),
        ]:
            add(seed, f"data {kind}", lambda f, c=create: replace(f, "data", **c))
        for kind, extra in [("lzf", dict(compression="lzf")), ("shuffle", dict(shuffle=True, compression="gzip")),
                            ("fletcher32", dict(fletcher32=True)), ("scaleoffset", dict(scaleoffset=0))]:
            add(seed, f"data {kind}", lambda f, e=extra: replace(f, "data", data_of(f, "data"), chunks=True, **e))
        add(seed, "data missing", lambda f: replace(f, "data"))
        add(seed, "data as group", lambda f: (replace(f, "data"), f.create_group("data")))
        add(seed, "data external link", lambda f: (replace(f, "data"),
                                                   f.__setitem__("data", h5py.ExternalLink("nowhere.h5", "/data"))))
        add(seed, "data external storage", lambda f: (lambda v: (replace(f, "data"), f.create_dataset(
            "data", v.shape, v.dtype, external=[("/etc/passwd", 0, v.size)])))(data_of(f, "data")))
        add(seed, "data virtual", lambda f: (lambda v: (replace(f, "data"), f.create_virtual_dataset("data", (
            lambda layout: (layout.__setitem__(slice(None), h5py.VirtualSource("nowhere.h5", "data", v.shape)),
                            layout)[1])(h5py.VirtualLayout(v.shape, v.dtype)))))(data_of(f, "data")))
        add(seed, "data soft link to labels", lambda f: (replace(f, "data"), f.__setitem__("data", h5py.SoftLink("/labels"))))

    # Chunks of whole rows, as the module writes them, damaged one at a time; and layouts that
    # differ from the module's in one respect.
    def rechunked(f, name, rows=7, **create):
        values = data_of(f, name)
        replace(f, name, values, chunks=(rows,) + values.shape[1:], **(create or dict(compression="gzip")))
        return f[name], values

    def chunk_bytes(values, first, rows=7):
        whole = np.zeros((rows,) + values.shape[1:], values.dtype)
        part = values[first:first + rows]
        whole[:len(part)] = part
        return whole.tobytes()

    def flip(raw):
        b = bytearray(raw)
        b[len(b) // 2] ^= 0x21
        return bytes(b)

    def damage_chunk(f, name, damage, first, mask):
        ds, values = rechunked(f, name)
        ds.id.write_direct_chunk((first, 0), damage(chunk_bytes(values, first)), filter_mask=mask)

    def damage_narrow_chunk(f, name, damage, first, mask):
        """The same damage in a chunk of 7 x 3 elements behind shuffle, gzip and fletcher32."""
        values = data_of(f, name)
        replace(f, name, values, chunks=(7, 3), shuffle=True, compression="gzip", fletcher32=True)
        whole = np.zeros((7, 3), values.dtype)
        part = values[first:first + 7, :3]
        whole[:len(part)] = part
        f[name].id.write_direct_chunk((first, 0), damage(whole.tobytes()), filter_mask=mask)

    def partly_written(f, name):
        values = data_of(f, name)
        replace(f, name, shape=values.shape, dtype=values.dtype, chunks=(7, values.shape[1]), compression="gzip")
        f[name][:7] = values[:7]
        return f[name], values

    def flushed_every_byte(c):
        """A valid stream of c, longer than zlib's bound."""
        z = zlib.compressobj(3)
        return b"".join(z.compress(c[i:i + 1]) + z.flush(zlib.Z_FULL_FLUSH) for i in range(len(c))) + z.flush()

    def damage_chunks(f, name, damages, partly=False):
        """Several chunks damaged at once: a reader that gives one of them to HDF5's filter pipeline
        lets it read past its buffer on the others."""
        ds, values = partly_written(f, name) if partly else rechunked(f, name)
        for first, damage, mask in damages:
            ds.id.write_direct_chunk((first, 0), damage(chunk_bytes(values, first)), filter_mask=mask)

    chunk_damages = [  # (kind, damage of the chunk's bytes, first row of the chunk, filter mask)
        ("flipped", lambda c: flip(zlib.compress(c, 3)), 7, 0),
        ("cut short", lambda c: zlib.compress(c, 3)[:-9], 7, 0),
        ("checksum wrong", lambda c: zlib.compress(c, 3)[:-1] + bytes([zlib.compress(c, 3)[-1] ^ 1]), 7, 0),
        ("one byte", lambda c: b"\x78", 7, 0),
        ("stream longer", lambda c: zlib.compress(c + bytes(100), 3), 7, 0),
        ("stream shorter", lambda c: zlib.compress(c[:10], 3), 7, 0),
        ("edge stream shorter", lambda c: zlib.compress(c[:5], 3), 14, 0),
        ("edge stream longer", lambda c: zlib.compress(c + bytes(7), 3), 14, 0),
        ("unfiltered short", lambda c: c[:-3], 7, 1),
        ("unfiltered 1 MiB", lambda c: bytes(MIB), 7, 1),
        ("junk beyond the bound", lambda c: bytes(range(256)) * 64, 7, 0),
        ("bomb of 64 MiB", lambda c: zlib.compress(bytes(64 * MIB), 9), 7, 0),
    ]
    shorter = lambda c: zlib.compress(c[:10], 3)
    several_damages = [  # (kind, [(first row, damage, filter mask)], rows 7 to 13 alone written)
        ("longer, then shorter", [(0, lambda c: zlib.compress(c + bytes(100), 3), 0), (7, shorter, 0)], False),
        ("beyond the bound, then shorter", [(0, flushed_every_byte, 0), (7, shorter, 0)], False),
        ("unfiltered 1 MiB, then shorter", [(0, lambda c: bytes(MIB), 1), (7, shorter, 0)], False),
        ("unwritten, then shorter", [(7, shorter, 0)], True),
    ]
    chunk_layouts = [
        ("shuffle", lambda f, n: rechunked(f, n, shuffle=True, compression="gzip")),
        ("part rows", lambda f, n: replace(f, n, data_of(f, n), chunks=(7, 3), compression="gzip")),
        ("fill value 5", lambda f, n: rechunked(f, n, compression="gzip", fillvalue=5)),
        ("no filter", lambda f, n: rechunked(f, n, compression=None)),
        ("fletcher32 alone", lambda f, n: rechunked(f, n, fletcher32=True)),
        ("shuffle, gzip, fletcher32", lambda f, n: rechunked(f, n, shuffle=True, compression="gzip", fletcher32=True)),
        ("beyond the rows", lambda f, n: rechunked(f, n, rows=64, maxshape=(None, data_of(f, n).shape[1]),
                                                   compression="gzip")),
        ("unwritten", partly_written),
    ]
    for seed, names in [("labelled.h5sam", ["data"]), ("saved.h5samd", ["X", "Z"]), ("converted.h5samd", ["X"])]:
        for name in names:
            for kind, damage, first, mask in chunk_damages:
                add(seed, f"{name} chunk {kind}",
                    lambda f, n=name, d=damage, r=first, m=mask: damage_chunk(f, n, d, r, m))
                if name != "Z":
                    add(seed, f"{name} narrow chunk {kind}",
                        lambda f, n=name, d=damage, r=first, m=mask: damage_narrow_chunk(f, n, d, r, m))
            for kind, damages, partly in several_damages:
                add(seed, f"{name} chunks {kind}",
                    lambda f, n=name, d=damages, p=partly: damage_chunks(f, n, d, p))
            for kind, edit in chunk_layouts:
                add(seed, f"{name} whole-row chunks, {kind}", lambda f, n=name, e=edit: e(f, n))

    # .h5sam: labels, names and starts
    seed = "labelled.h5sam"
    for kind, value in [
        ("labels longer", lambda f: np.arange(23, dtype=np.int8) % 3),
        ("labels shorter", lambda f: np.zeros(18, np.int8)),
        ("labels empty", lambda f: np.zeros(0, np.int8)),
        ("labels 2-D", lambda f: data_of(f, "labels").reshape(4, 5)),
        ("labels float", lambda f: data_of(f, "labels") + 0.5),
        ("labels int64 300", lambda f: np.full(20, 300, np.int64)),
        ("labels below -1", lambda f: np.full(20, -5, np.int8)),
        ("labels 127", lambda f: np.full(20, 127, np.int8)),
        ("labels strings", lambda f: np.array([b"1"] * 20)),
        ("names numeric", lambda f: np.arange(3, dtype=np.int32)),
        ("names empty", lambda f: np.zeros(0, "S1")),
        ("names vlen", lambda f: np.array(["healthy", "crack", "void"], dtype=h5py.string_dtype())),
        ("names 300", lambda f: np.array([b"healthy"] + [b"c%d" % i for i in range(299)])),
        ("names first not healthy", lambda f: np.array([b"background", b"crack", b"void"])),
        ("names not UTF-8", lambda f: np.array([b"healthy", b"r\xe9sine", b"\xff"])),
        ("names 2-D", lambda f: np.array([[b"healthy", b"crack"], [b"void", b"x"]])),
        ("names wide", lambda f: np.array([b"healthy", b"c" * 100000])),
        ("starts longer", lambda f: np.arange(25, dtype=np.int32)),
        ("starts shorter", lambda f: np.arange(3, dtype=np.int32)),
        ("starts 2-D", lambda f: np.arange(20, dtype=np.int32).reshape(4, 5)),
        ("starts float", lambda f: np.full(20, 1.5)),
        ("starts strings", lambda f: np.array([b"1"] * 20)),
        ("starts huge", lambda f: np.full(20, 2**40, np.int64)),
        ("starts negative", lambda f: np.full(20, -7, np.int32)),
    ]:
        name = kind.split()[0].replace("names", "label_names")
        add(seed, kind, lambda f, n=name, v=value: replace(f, n, v(f)))
    for name in ["labels", "label_names", "starts"]:
        add(seed, f"{name} missing", lambda f, n=name: replace(f, n))
        add(seed, f"{name} as group", lambda f, n=name: (replace(f, n), f.create_group(n)))
        add(seed, f"{name} declared 2^40", lambda f, n=name: replace(
            f, n, shape=(2**40,), dtype="S8" if n == "label_names" else np.int8, chunks=(1024,)))

    # .h5sam: header attributes
    odd_values = [
        ("string", "abc"), ("2^62", np.int64(2**62)), ("-2^63+3", np.int64(-2**63 + 3)), ("-5", np.int64(-5)),
        ("nan", np.nan), ("inf", np.inf), ("1e300", 1e300), ("two elements", np.array([1, 2])),
        ("empty array", np.zeros(0, np.int64)), ("complex", np.complex64(1 + 1j)), ("float16", np.float16(2)),
        ("bool", np.bool_(True)), ("custom float", "custom float"), ("opaque", np.void(b"ab")),
        ("uint64 max", np.uint64(2**64 - 1)),
    ]
    for field in ["scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
                  "quality", "downsample_factor"]:
        for kind, value in odd_values:
            add(seed, f"{field} {kind}", lambda f, k=field, v=value: set_attr(f, k, v))
    for field in ["mode", "transducer_in", "transducer_through", "cellid"]:
        for kind, value in [("integer", np.int64(3)), ("1 MiB", "m" * MIB), ("fixed not UTF-8", np.bytes_(b"\xff\xfe")),
                            ("missing", None)]:
            add(seed, f"{field} {kind}", lambda f, k=field, v=value: set_attr(f, k, v))
    for kind, grid in [("wraps to the rows", (-2**63 + 3, 2)), ("wraps to 0", (2**32, 2**32)),
                       ("negative", (-4, -5)), ("zero", (0, 0))]:
        add(seed, f"grid {kind}", lambda f, g=grid: (set_attr(f, "nlines", np.int64(g[0])),
                                                     set_attr(f, "scanspline", np.int64(g[1]))))
    add(seed, "scanlen 3e8", lambda f: set_attr(f, "scanlen", np.int64(3 * 10**8)))
    add(seed, "header missing", lambda f: f.__delitem__("header"))
    add(seed, "header as dataset", lambda f: (f.__delitem__("header"), f.create_dataset("header", data=np.arange(3))))
    add(seed, "header 500 extras", lambda f: [f["header"].attrs.__setitem__(f"x{i}", i) for i in range(500)])
    add(seed, "header version string", lambda f: set_attr(f, "version", "2.0"))

    # .h5samd
    wrapping = [(2, 2)] + [(2**31 - 1, 2**31 - 1)] * 4 + [(8, 2**31 - 1), (2, 2)]
    for seed in ["saved.h5samd", "converted.h5samd"]:
        for kind, name, value in [
            ("X float64", "X", lambda f: data_of(f, "X").astype(np.float64)),
            ("X int16", "X", lambda f: data_of(f, "X").astype(np.int16)),
            ("X strings", "X", lambda f: data_of(f, "X").astype("S4")),
            ("X 1-D", "X", lambda f: data_of(f, "X").ravel()),
            ("X 3-D", "X", lambda f: data_of(f, "X")[None]),
            ("X empty", "X", lambda f: np.zeros((0, 0), np.float32)),
            ("labels longer", "labels", lambda f: np.zeros(40, np.int8)),
            ("labels shorter", "labels", lambda f: np.zeros(3, np.int8)),
            ("labels empty", "labels", lambda f: np.zeros(0, np.int8)),
            ("labels 2-D", "labels", lambda f: np.zeros((2, 12), np.int8)),
            ("labels float", "labels", lambda f: np.full(24, 0.5)),
            ("names numeric", "label_names", lambda f: np.arange(2, dtype=np.int32)),
            ("names not UTF-8", "label_names", lambda f: np.array([b"healthy", b"\xff\xfe"])),
            ("names vlen", "label_names", lambda f: np.array(["healthy", "void"], dtype=h5py.string_dtype())),
            ("cubes beyond X", "cube_shapes", lambda f: np.array([[100, 100]], np.int32)),
            ("cubes wrapping", "cube_shapes", lambda f: np.array(wrapping, np.int32)),
            ("cubes one huge", "cube_shapes", lambda f: np.array([[2**31 - 1, 2**31 - 1]], np.int32)),
            ("cubes 20000 x 20000", "cube_shapes", lambda f: np.array([[20000, 20000]], np.int32)),
            ("cubes negative", "cube_shapes", lambda f: np.array([[-1, 4], [2, 2]], np.int32)),
            ("cubes zero", "cube_shapes", lambda f: np.zeros((2, 2), np.int32)),
            ("cubes 1-D", "cube_shapes", lambda f: np.array([2, 2], np.int32)),
            ("cubes 3 columns", "cube_shapes", lambda f: np.ones((2, 3), np.int32)),
            ("cubes many", "cube_shapes", lambda f: np.ones((100000, 2), np.int32)),
            ("cubes float", "cube_shapes", lambda f: np.full((2, 2), 2.5)),
            ("resolutions short", "cube_resolutions", lambda f: np.zeros(0)),
            ("resolutions nan", "cube_resolutions", lambda f: np.full(2, np.nan)),
            ("resolutions strings", "cube_resolutions", lambda f: np.array([b"a", b"b"])),
            ("scanlens short", "scanlens", lambda f: np.zeros(1, np.int32)),
            ("scanlens negative", "scanlens", lambda f: np.full(2, -3, np.int32)),
            ("scanlens huge", "scanlens", lambda f: np.full(2, 2**40, np.int64)),
            ("unsupervised two", "unsupervised", lambda f: np.array([0, 1], np.uint8)),
            ("unsupervised string", "unsupervised", lambda f: np.bytes_(b"yes")),
            ("unsupervised float", "unsupervised", lambda f: np.float64(0.5)),
            ("unsupervised int64", "unsupervised", lambda f: np.int64(2**40)),
            ("Z 1-D", "Z", lambda f: np.zeros(5, np.float32)),
            ("Z 3-D", "Z", lambda f: np.zeros((2, 2, 2), np.float32)),
            ("Z rows beyond", "Z", lambda f: np.zeros((2, 3), np.float32)),
            ("V strings", "V", lambda f: np.array([[b"a"]])),
            ("V no columns", "V", lambda f: np.zeros((24, 0), np.float32)),
        ]:
            add(seed, kind, lambda f, n=name, v=value: replace(f, n, v(f)))
        for name in ["X", "labels", "label_names", "cube_shapes", "cube_resolutions", "scanlens", "unsupervised"]:
            add(seed, f"{name} missing", lambda f, n=name: replace(f, n))
        for name in ["X", "Z", "V"]:
            add(seed, f"{name} declared 2^40 x 2^20", lambda f, n=name: replace(
                f, n, shape=(2**40, 2**20), dtype=np.float32, chunks=(1, 1024)))
        add(seed, "labels declared 2^40", lambda f: replace(f, "labels", shape=(2**40,), dtype=np.int8, chunks=(1024,)))
    return out


def byte_mutant(data, rng):
    """A copy of `data` with one random kind of damage; returns (name, bytes)."""
    b = bytearray(data)
    kind = rng.choice(["flip", "truncate", "zero", "scramble", "duplicate"])
    if kind == "flip":
        for _ in range(rng.randint(1, 16)):
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    elif kind == "truncate":
        del b[rng.randrange(len(b)):]
    else:
        start = rng.randrange(len(b))
        length = min(len(b) - start, rng.choice([1, 4, 8, 64, 512, 4096]))
        if kind == "zero":
            b[start:start + length] = bytes(length)
        elif kind == "scramble":
            b[start:start + length] = bytes(rng.randrange(256) for _ in range(length))
        else:
            source = rng.randrange(len(b) - length + 1)
            b[start:start + length] = b[source:source + length]
    return kind, bytes(b)


# --------------------------------------------------------------------------- running

def child_env(args):
    env = dict(os.environ)
    # A child only opens files: NumPy's BLAS thread team would just spin up and burn the
    # cores that the other children need.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    if args.module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [args.module_dir, env.get("PYTHONPATH")]))
    if args.child_preload:
        env["LD_PRELOAD"] = args.child_preload
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1")
        env["ASAN_OPTIONS"] += f":max_allocation_size_mb={args.memory_mb}"
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


NATIVE_FRAME = re.compile(r"^\s*#\d+\s")
# A sanitizer refusing a huge allocation aborts where the plain build raises MemoryError. Its report
# ends in a summary that names the kind of error, whatever the runtime's wording of the first line.
SANITIZER_SUMMARY = re.compile(r"^SUMMARY: AddressSanitizer: (\S+)", re.MULTILINE)
SANITIZER_REFUSED_ALLOCATION = {"out-of-memory", "allocation-size-too-big", "calloc-overflow",
                                "reallocarray-overflow", "pvalloc-overflow", "rss-limit-exceeded"}


def top_frames(stderr, limit=6):
    """A sanitizer's native frames, else the Python frames that faulthandler printed."""
    frames = [line.strip() for line in stderr.splitlines() if NATIVE_FRAME.match(line)]
    if not frames:
        frames = [line.strip() for line in stderr.splitlines() if line.strip().startswith("File ")]
    return frames[:limit]


def gdb_frames(path, args, env, limit=8):
    """The native frames of a crash, from a second run under gdb."""
    if not shutil.which("gdb"):
        return []
    cmd = ["gdb", "-batch", "-nx", "-ex", "handle SIGPIPE nostop noprint", "-ex", "run", "-ex", "bt",
           "--args", sys.executable, os.path.abspath(__file__), "--open", path, "--memory-mb", str(args.memory_mb)]
    try:
        run = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=max(120, 3 * args.timeout))
    except subprocess.TimeoutExpired:
        return []
    return [line.strip() for line in run.stdout.splitlines() if line.startswith("#")][:limit]


class ServerDied(Exception):
    """A server's stdout ended: it died."""


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:  # it ended and was reaped meanwhile
        pass


class ForkServer:
    """The `--serve` process of one job slot, started at its first file and again if it died."""

    def __init__(self, args, env):
        self.args, self.env, self.process = args, env, None
        self.directory = tempfile.mkdtemp(prefix="veltrix-fuzz-out-")
        self.outputs = {name: os.path.join(self.directory, name) for name in ("stdout", "stderr")}

    def start(self):
        cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--memory-mb", str(self.args.memory_mb)]
        self.process = subprocess.Popen(cmd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""
        try:
            self.reply()
        except ServerDied:
            raise RuntimeError(f"the fork server did not start (exit status {self.process.wait()}); "
                               "its error is above") from None

    def stop(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:  # the server died with a request unread
            pass
        self.process.wait()
        self.process.stdout.close()
        self.process = None

    def close(self):
        if self.process:
            self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)

    def reply(self, timeout=None):
        """The server's next JSON line; TimeoutError when none arrives within `timeout` seconds."""
        fd = self.process.stdout.fileno()
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self.pending:
            if deadline is not None and not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise TimeoutError
            chunk = os.read(fd, 4096)
            if not chunk:
                raise ServerDied
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def output(self, name):
        with open(self.outputs[name], errors="replace") as f:
            return f.read()

    def run(self, path):
        """Opens `path` in a forked child: its stdout, its stderr and its exit status (None when it hung).

        A server that dies (it should not) is started again and the file opened once more."""
        for _ in range(2):
            if self.process is None:
                self.start()
            pid = None
            try:
                self.process.stdin.write(json.dumps({"path": path, **self.outputs}).encode() + b"\n")
                self.process.stdin.flush()
                pid = self.reply()["pid"]
                try:
                    status = self.reply(self.args.timeout)["status"]
                except TimeoutError:
                    kill(pid)
                    self.reply()  # the status of the kill
                    status = None
            except (ServerDied, BrokenPipeError):
                if pid is not None:  # an orphan would write over the next child's output
                    kill(pid)
                self.stop()
                continue
            return self.output("stdout"), self.output("stderr"), status
        raise RuntimeError(f"the fork server died twice opening {path}")


def classify(path, args, servers):
    server = servers.get()
    try:
        stdout, stderr, status = server.run(path)
    finally:
        servers.put(server)
    steps, started, maxrss_mb = [], None, None
    for line in stdout.splitlines():
        if not line.startswith("{"):
            continue
        record = json.loads(line)
        if "start" in record:
            started = record["start"]
        elif "step" in record:
            steps.append([record["step"], record["outcome"]])
            started = None
        else:
            maxrss_mb = record["maxrss_mb"]
    where = f" in {started}" if started else ""
    if status is None:
        return {"outcome": "hang", "detail": f"no result{where} within {args.timeout} s", "steps": steps}
    sanitizer = "ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr
    kinds = set(SANITIZER_SUMMARY.findall(stderr))
    refused = kinds and kinds <= SANITIZER_REFUSED_ALLOCATION and "runtime error:" not in stderr
    if sanitizer and started and refused:
        steps.append([started, "MemoryError: the sanitizer refused the allocation"])
        return {"outcome": "ok", "steps": steps}
    if status != 0 or maxrss_mb is None or sanitizer:
        if status == -9:
            return {"outcome": "memory", "detail": f"killed{where} (out of memory?)", "steps": steps}
        frames = top_frames(stderr)
        return {"outcome": "crash", "detail": f"exit status {status}{where}", "frames": frames, "steps": steps}
    if maxrss_mb > args.rss_limit_mb:
        return {"outcome": "memory", "detail": f"peak RSS {maxrss_mb} MiB", "steps": steps}
    return {"outcome": "ok", "steps": steps}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="structured mutants only (the default without --bytes)")
    parser.add_argument("--bytes", type=int, default=0, help="number of byte mutants (default 0)")
    parser.add_argument("--seed", type=int, default=1, help="random seed of the byte mutants")
    parser.add_argument("-j", "--jobs", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds per file before it counts as a hang")
    parser.add_argument("--memory-mb", type=int, default=4096, help="address-space limit of each child")
    parser.add_argument("--rss-limit-mb", type=int, default=1024, help="peak RSS above which a file counts as a blow-up")
    parser.add_argument("--module-dir", help="directory of the _veltrix module the children import")
    parser.add_argument("--child-preload", help="LD_PRELOAD of the children (a sanitizer runtime)")
    parser.add_argument("--keep", help="directory that keeps the seeds and mutants")
    parser.add_argument("--verbose", action="store_true", help="one row per file")
    parser.add_argument("--open", help=argparse.SUPPRESS)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--write-seeds", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.open:
        run_readers(args.open, args.memory_mb)
        return 0
    if args.serve:
        serve(args.memory_mb)
        return 0
    if args.write_seeds:
        write_seeds(args.write_seeds)
        return 0
    if args.quick and args.bytes:
        parser.error("--quick runs the structured mutants only")

    import h5py

    work = args.keep or tempfile.mkdtemp(prefix="veltrix-fuzz-")
    os.makedirs(work, exist_ok=True)
    env = child_env(args)
    seeds_dir = os.path.join(work, "seeds")
    os.makedirs(seeds_dir, exist_ok=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--write-seeds", seeds_dir], env=env, check=True)

    files = []  # (path, label)
    for i, (seed, name, edit) in enumerate(structured_mutants()):
        path = os.path.join(work, f"s{i:04d}{os.path.splitext(seed)[1]}")
        shutil.copyfile(os.path.join(seeds_dir, seed), path)
        with h5py.File(path, "a") as f:
            edit(f)
        files.append((path, f"{seed}: {name}"))
    rng = random.Random(args.seed)
    seeds = sorted(os.listdir(seeds_dir))
    for i in range(args.bytes):
        seed = seeds[i % len(seeds)]
        with open(os.path.join(seeds_dir, seed), "rb") as f:
            kind, data = byte_mutant(f.read(), rng)
        path = os.path.join(work, f"b{i:06d}{os.path.splitext(seed)[1]}")
        with open(path, "wb") as f:
            f.write(data)
        files.append((path, f"{seed}: bytes {kind} #{i}"))

    print(f"{len(files)} files, {args.jobs} at a time", flush=True)
    slots = [ForkServer(args, env) for _ in range(args.jobs)]
    servers = queue.SimpleQueue()  # the servers of the slots that are not opening a file
    for server in slots:
        servers.put(server)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(lambda item: classify(item[0], args, servers), files))
    finally:
        for server in slots:
            server.close()

    outcomes = collections.Counter()
    per_step = collections.defaultdict(collections.Counter)
    problems = []
    for (path, label), result in zip(files, results):
        outcomes[result["outcome"]] += 1
        for step, outcome in result.get("steps", []):
            per_step[step][outcome.split(":")[0]] += 1
        if result["outcome"] != "ok":
            native = any(frame.startswith("#") for frame in result.get("frames", []))
            if result["outcome"] == "crash" and not native and len(problems) < 20:
                result["frames"] = gdb_frames(path, args, env) or result["frames"]
            problems.append((path, label, result))
        if args.verbose:
            steps = " ".join(f"{s}={o.split(':')[0]}" for s, o in result.get("steps", []))
            print(f"{result['outcome']:7} {label:50} {steps}")

    print("\nOutcomes per reader (value or exception type), over all files:")
    width = max((len(s) for s in per_step), default=4)
    for step in sorted(per_step):
        counts = ", ".join(f"{kind} {n}" for kind, n in per_step[step].most_common())
        print(f"  {step:{width}}  {counts}")
    print("\nFiles: " + ", ".join(f"{kind} {outcomes[kind]}" for kind in ["ok", "crash", "hang", "memory"]))
    for path, label, result in problems:
        print(f"\n{result['outcome'].upper()}: {label} ({path}): {result['detail']}")
        for frame in result.get("frames", []):
            print(f"    {frame}")
    if not args.keep:
        if problems:
            print(f"\nThe files are kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
