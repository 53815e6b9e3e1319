"""What many test modules build alike: patterns for whole and leading error messages, random int8 samples,
loaded scans of them, and scan or dataset files written from scans."""

import re

import numpy as np

from _veltrix import SAMDataset, SAMHeader, SAMLabels, SAMScan


def exact(message):
    """A pattern that matches `message` and nothing more."""
    return "^" + re.escape(message) + r"\Z"


def starts_with(message):
    """A pattern that matches any text that begins with `message`."""
    return "^" + re.escape(message)


def unlabeled_cube(i):
    """The error of a supervised dataset whose cube `i` has no labels."""
    return (
        f"Cube {i} is unlabeled but dataset is supervised. "
        "Either set unsupervised=true or ensure all cubes have labels."
    )


def random_samples(signals, scanlen, seed=0):
    """`signals` rows of `scanlen` int8 samples drawn evenly from -128..127."""
    return np.random.default_rng(seed).integers(-128, 128, size=(signals, scanlen), dtype=np.int8)


def make_scan(nlines, cols, scanlen, *, data=None, seed=0, labels=None, names=None, starts=None, header=None,
              samplerate=100.0, tzero=0, resolution=50.0, extra=None):
    """A loaded scan of nlines x cols signals of scanlen samples.

    The samples are `data` as given, or random_samples(nlines * cols, scanlen, seed). `labels` is None for
    from_data's own labels (-1 for each signal), a SAMLabels as it is, or label values, named by `names` if
    they are given. `header` is used as it is; without one, a header is made of the grid and the fields given.
    """
    if data is None:
        data = random_samples(nlines * cols, scanlen, seed)
    if header is None:
        header = SAMHeader(cols, nlines, scanlen, samplerate, tzero, resolution, extra=extra)
    if labels is None or isinstance(labels, SAMLabels):
        samlabels = labels
    else:
        samlabels = SAMLabels(labels) if names is None else SAMLabels(labels, names)
    return SAMScan.from_data(data, header, starts=starts, samlabels=samlabels)


def write_scans(folder, scans):
    """Writes the scans to in0.h5sam, in1.h5sam, ... in `folder`; returns their paths."""
    paths = []
    for i, scan in enumerate(scans):
        path = str(folder / f"in{i}.h5sam")
        scan.to_h5sam(path)
        paths.append(path)
    return paths


def save_unsupervised_dataset(path, scan_path, features=None):
    """Saves an unsupervised dataset of the scan file at `scan_path`, with `features` as its Z and V if they
    are given; returns `path`."""
    dataset = SAMDataset([SAMScan(scan_path)], unsupervised=True)
    if features is not None:
        dataset.Z = features
        dataset.V = features
    dataset.save(path)
    return path
