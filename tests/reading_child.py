"""Readers of a file run in a child process, one JSON line per reader, and their outcomes checked: a crash, a
hang or a sanitizer's report fails the case alone and shows how far the child got."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import h5py
import numpy as np
import pytest

QUARANTINE_KIB = 256 << 10  # AddressSanitizer's default quarantine on 64-bit Linux
CHILD_TIMEOUT = 300

# One JSON line per reader of every job, printed as soon as it is done, so that a crash or a hang fails the
# case and shows how far the child got. Each line tells how long the read took, how much the child's own peak
# resident size (VmHWM; getrusage would count the parent's from before exec) grew during the read (the peak
# is reset to the resident size before each read; where the kernel cannot, or for a job marked "cumulative",
# since the start or since a job marked "rebase"), and which of the job's watched files the read opened or
# read (inotify). A job marked "perturb" has glibc fill every block it allocates (M_PERTURB) while it is read,
# so that memory a read reserves counts in its peak too, touched or not (AddressSanitizer's allocator ignores
# it, and its shadow of a freed block counts instead).
CHILD = textwrap.dedent("""
    import ctypes, faulthandler, hashlib, json, os, resource, struct, sys, time
    import numpy as np
    import _veltrix as vx

    def peak():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def cpu():  # seconds of this process's threads, which other processes' load does not stretch
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    def reset_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False

    libc = ctypes.CDLL(None, use_errno=True)
    IN_ACCESS, IN_OPEN = 0x1, 0x20
    M_PERTURB = -6

    class Watch:
        def __init__(self, paths):
            self.fd, self.paths = (libc.inotify_init1(os.O_NONBLOCK) if paths else -1), {}
            for path in paths:
                wd = libc.inotify_add_watch(self.fd, path.encode(), IN_ACCESS | IN_OPEN)
                assert wd >= 0, f"cannot watch {path}: errno {ctypes.get_errno()}"
                self.paths[wd] = path
        def events(self):
            seen = set()
            while self.fd >= 0:
                try:
                    raw = os.read(self.fd, 65536)
                except BlockingIOError:
                    break
                at = 0
                while at < len(raw):
                    wd, mask, _, size = struct.unpack_from("iIII", raw, at)
                    at += 16 + size
                    seen.update(f"{what} {self.paths[wd]}" for bit, what in [(IN_ACCESS, "read"), (IN_OPEN, "open")]
                                if mask & bit)
            return sorted(seen)
        def close(self):
            if self.fd >= 0:
                os.close(self.fd)

    def as_json(value, summary):
        if isinstance(value, str):
            return {value: True}
        if value is None:
            return {"none": True}
        if isinstance(value, list):
            return {"list": value}
        a = np.ascontiguousarray(value)
        if summary:
            nonzero = np.flatnonzero(a.reshape(-1))
            return {"dtype": a.dtype.str, "shape": a.shape, "nonzero": len(nonzero),
                    "first nonzero": {int(i): int(a.reshape(-1)[i]) for i in nonzero[:10]},
                    "sha256": hashlib.sha256(a.tobytes()).hexdigest()}
        return {"dtype": a.dtype.str, "shape": a.shape, "hex": a.tobytes().hex()}

    def scan_readers(path, out):
        lazy = []
        def open_lazy():
            lazy.append(vx.SAMScan(path, True))
            return "opened"
        def lazy_data():
            return lazy[0].data if lazy else "skipped"
        def convert():
            lazy.clear()  # the lazy scan's samples are not the converter's
            vx.io.convert_h5sam_to_h5samd([path], out)
            return "written"
        loaded = {"loaded": lambda: lazy[0].loaded if lazy else None}
        return [("eager", lambda: vx.SAMScan(path).data, {}), ("io", lambda: vx.io.read_h5sam(path)[0], {}),
                ("lazy open", open_lazy, {}), ("lazy", lazy_data, loaded), ("lazy again", lazy_data, loaded),
                ("convert", convert, {"written": lambda: os.path.exists(out)})]

    def vector_readers(path, name):
        get = {"labels": lambda labels, starts: labels.labels, "starts": lambda labels, starts: starts,
               "label_names": lambda labels, starts: list(labels.label_names)}[name]
        scan = lambda s: get(s.samlabels, s.starts)
        return [("eager", lambda: scan(vx.SAMScan(path)), {}), ("lazy open", lambda: scan(vx.SAMScan(path, True)), {}),
                ("io", lambda: get(*vx.io.read_h5sam(path)[2:]), {})]

    def readers(job):
        if job["target"] == "data":
            return scan_readers(job["path"], job["out"])
        if job["target"] in ("X", "Z", "V"):
            matrix = lambda dataset: getattr(dataset, job["target"])
            return [("load", lambda: matrix(vx.SAMDataset.load(job["path"])), {}),
                    ("io", lambda: matrix(vx.io.read_h5samd(job["path"])), {})]
        return vector_readers(job["path"], job["target"])

    print(json.dumps({"sanitized": hasattr(libc, "__asan_init")}), flush=True)
    base = peak()
    for index, job in enumerate(json.loads(sys.argv[1])):
        if job.get("rebase"):
            base = peak()
        watch = Watch(job.get("watch", []))
        libc.mallopt(M_PERTURB, 0xA5 if job.get("perturb") else 0)
        for reader, read, after in readers(job):
            if job.get("readers") and reader not in job["readers"]:
                continue
            if not job.get("cumulative") and reset_peak():
                base = peak()
            faulthandler.dump_traceback_later(job["limit"], exit=True)  # a hang ends here, with a traceback
            start, cpu_start = time.perf_counter(), cpu()
            try:
                value = read()
                seconds, cpu_seconds = time.perf_counter() - start, cpu() - cpu_start
                got = as_json(value, job.get("summary"))
                del value
            except Exception as e:
                seconds, cpu_seconds = time.perf_counter() - start, cpu() - cpu_start
                got = {"error": type(e).__name__, "message": str(e)}
            faulthandler.cancel_dump_traceback_later()
            line = dict(job=index, reader=reader, got=got, seconds=seconds, cpu_seconds=cpu_seconds,
                        grown=peak() - base, touched=watch.events())
            print(json.dumps(dict(line, **{key: f() for key, f in after.items()})), flush=True)
        watch.close()
""")

CHILD_KEYS = ("path", "target", "out", "limit", "readers", "watch", "rebase", "cumulative", "summary", "perturb")
READERS = {"data": ["eager", "io", "lazy open", "lazy", "lazy again", "convert"],
           **dict.fromkeys(("X", "Z", "V"), ["load", "io"]),
           "labels": ["eager", "lazy open", "io"], "starts": ["eager", "lazy open", "io"],
           "label_names": ["eager", "lazy open", "io"]}
PREFIXES = {"eager": "read_h5sam", "io": "read_h5sam", "convert": "read_h5sam", "lazy open": "read_h5sam_lazy",
            "lazy": "load", "lazy again": "load"}  # of the scan readers; the dataset readers': read_h5samd


def job(path, target, label, expect, out=None, limit=60, **more):
    """A file for the child to read. `expect` maps every reader to ("values", values); ("error", text) for the
    RuntimeError "<prefix>(<path>): <text>" (a compiled pattern: a text it matches whole), with the sound
    file's values to compare what came instead, or ("error", None) for any RuntimeError with that prefix;
    ("raises", type, message); ("opens",); ("any",). `more` may hold "bounds", KiB that each reader's peak
    may grow by, and "slack", what AddressSanitizer may add to them (its quarantine by default)."""
    return dict(path=path, target=target, label=label, expect=expect, out=out or path + ".out.h5samd",
                limit=limit, **more)


def run_child(jobs, timeout=CHILD_TIMEOUT):
    sent = json.dumps([{k: j[k] for k in CHILD_KEYS if k in j} for j in jobs])
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, sent], env=dict(os.environ), capture_output=True,
                               text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        output = [o.decode(errors="replace") if isinstance(o, bytes) else o or "" for o in (e.stdout, e.stderr)]
        pytest.fail(f"the readers hung for {timeout} s; output so far:\n" + "\n".join(output))
    died = signal.Signals(-child.returncode).name if child.returncode < 0 else f"exit {child.returncode}"
    brief = re.sub(r'"hex": "([0-9a-f]{40})[0-9a-f]+"', r'"hex": "\1..."', child.stdout)
    assert child.returncode == 0 and "Sanitizer" not in child.stderr and "runtime error" not in child.stderr, \
        f"the reading child failed ({died}):\n{brief}\n{child.stderr}"
    first, *rest = map(json.loads, child.stdout.splitlines())
    lines = {"sanitized": first["sanitized"]}
    for line in rest:
        lines.setdefault(line["job"], {})[line["reader"]] = line
    return lines


def how_values_differ(got, values):
    """None if `got` (a reader's outcome, or an array) is `values` (an array of the same dtype and shape, or a
    list), else how it differs."""
    if isinstance(got, np.ndarray):
        got = {"array": got}
    if isinstance(values, list):
        return None if got.get("list") == values else f"gave {got}, not {values}"
    if "nonzero" in got:  # a summary: the count of nonzero values, the first ones and a digest of them all
        flat = values.reshape(-1)
        nonzero = np.flatnonzero(flat)
        want = {"dtype": values.dtype.str, "shape": list(values.shape), "nonzero": len(nonzero),
                "first nonzero": {str(i): int(flat[i]) for i in nonzero[:10]},
                "sha256": hashlib.sha256(np.ascontiguousarray(values).tobytes()).hexdigest()}
        differ = [f"{key} {got.get(key)}, not {want[key]}" for key in want if got.get(key) != want[key]]
        return "gave other values: " + "; ".join(differ) if differ else None
    if "hex" in got:
        a = np.frombuffer(bytes.fromhex(got["hex"]), got["dtype"]).reshape(got["shape"])
    elif "array" in got:
        a = got["array"]
    else:
        return f"gave {got}"
    if a.dtype != values.dtype or a.shape != values.shape:
        return f"values of {a.dtype}{a.shape}, not {values.dtype}{values.shape}"
    wrong = a != values
    return f"{wrong.sum()} of {a.size} values wrong, {(wrong & (a == 0)).sum()} of them zero" if wrong.any() else None


def mismatch(j, reader, line):
    """What is wrong with one reader's outcome, or None."""
    expect, got = j["expect"][reader], line["got"]
    read = [t for t in line["touched"] if t.startswith("read ")]
    if read:
        return f"read from another file: {read}"
    if expect[0] == "any":
        return None
    if expect[0] == "opens":
        return None if got == {"opened": True} else f"expected the lazy open to succeed, got {shown(got)}"
    if expect[0] == "values":
        if "error" in got:
            return f"raised {got['error']}: {got['message']}"
        if reader == "convert":
            if not line["written"]:
                return "wrote no file"
            with h5py.File(j["out"], "r") as f:
                return how_values_differ(f["X"][()], expect[1].astype(np.float32))
        if line.get("loaded") is False:
            return "the scan stays lazy after reading"
        return how_values_differ(got, expect[1])
    if expect[0] == "raises":
        wanted = {"error": expect[1], "message": expect[2]}
        return None if got == wanted else f"expected {expect[1]} {expect[2]!r}, got {shown(got)}"
    prefix = f"{'read_h5samd' if j['target'] in ('X', 'Z', 'V') else PREFIXES[reader]}({j['path']}): "
    if expect[1] is None:
        if got.get("error") != "RuntimeError" or not got["message"].startswith(prefix):
            return f"expected a RuntimeError {prefix!r}..., got {shown(got)}"
    elif isinstance(expect[1], re.Pattern):
        if got.get("error") != "RuntimeError" or not got["message"].startswith(prefix) \
                or not expect[1].fullmatch(got["message"][len(prefix):]):
            return f"expected RuntimeError {prefix!r} and {expect[1].pattern!r}, got {shown(got, *expect[2:])}"
    elif got != {"error": "RuntimeError", "message": prefix + expect[1]}:
        return f"expected RuntimeError {prefix + expect[1]!r}, got {shown(got, *expect[2:])}"
    if line.get("loaded") or line.get("written"):
        return f"after the error, loaded={line.get('loaded')} written={line.get('written')}"
    return None


def shown(got, sound=None):
    """A reader's outcome in a few words; values compared with the sound file's, if known."""
    if "error" in got:
        return f"{got['error']}: {got['message']!r}"
    if sound is not None and ("hex" in got or "list" in got):
        differ = how_values_differ(got, sound)
        return f"values ({differ})" if differ else "the sound file's values"
    return "values" if "hex" in got else str(got)


def check(jobs, lines):
    problems = []
    for index, j in enumerate(jobs):
        # AddressSanitizer keeps freed blocks in its quarantine, resident: a read's peak grows by what it freed too.
        slack = j.get("slack", QUARANTINE_KIB) if lines["sanitized"] else 0
        got = lines.get(index, {})
        readers = [r for r in READERS[j["target"]] if not j.get("readers") or r in j["readers"]]
        if list(got) != readers:
            problems.append(f"{j['label']}: readers {list(got)}, not {readers}")
        for reader, line in got.items():
            found = [mismatch(j, reader, line)]
            if j.get("max_cpu_seconds") and line["cpu_seconds"] > j["max_cpu_seconds"]:
                found.append(f"took {line['cpu_seconds']:.2f} s of CPU")
            bound = j.get("bounds", {}).get(reader)
            if bound is not None and line["grown"] > bound + slack:
                found.append(f"peak memory grew by {line['grown'] >> 10} MiB, more than {(bound + slack) >> 10} MiB")
            if any(found):
                problems.append(f"{j['label']}: {reader}: " + "; ".join(f for f in found if f))
    return problems


def read_and_check(jobs, timeout=CHILD_TIMEOUT):
    problems = check(jobs, run_child(jobs, timeout))
    assert not problems, "\n".join(problems)

