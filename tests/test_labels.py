"""Tests for SAMLabels and merge_labels: construction, lookups, integrity checks, transformations, merging and views."""

import gc
import re
import subprocess
import sys
import textwrap
from collections import Counter, OrderedDict

import h5py
import numpy as np
import pytest

import _veltrix

WARNING = (
    "Warning: label_names provided but label 0 name is not 'healthy'. "
    "Changing first label name to 'healthy'.\n"
)
EMPTY = "Labels array cannot be empty."
OUT_OF_RANGE = "label index out of range"
TOO_FEW = "At least two SAMLabels instances are required to merge."
EMPTY_TAKE = "Cannot take an empty index set."

BASE_LABELS = [0, 1, 2, 1, -1]
BASE_NAMES = ["healthy", "crack", "void"]


def make(labels, names=None):
    if names is None:
        return _veltrix.SAMLabels(labels)
    return _veltrix.SAMLabels(labels, names)


def state(x):
    return x.labels.tolist(), x.label_names


@pytest.fixture
def x():
    return make(BASE_LABELS, BASE_NAMES)


def run_isolated(body):
    """Run a snippet in a fresh interpreter; it must return or raise ValueError/IndexError/OverflowError."""
    code = (
        "import _veltrix\n"
        "from _veltrix import SAMLabels, merge_labels\n"
        "try:\n" + textwrap.indent(textwrap.dedent(body), "    ") + "\n"
        "except (ValueError, IndexError, OverflowError):\n"
        "    print('raised')\n"
        "else:\n"
        "    print('returned')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().splitlines()[-1] in ("raised", "returned")


# --------------------------------------------------------------------------- registration

MEMBERS = [
    "__init__", "labels", "label_names", "__len__", "__getitem__", "label_name", "label_name_val",
    "name_to_value", "has_name", "is_labeled", "max_label", "num_classes", "unique_labels",
    "verify_integrity", "_healthy_mask", "_labeled_mask", "_unlabeled_mask", "_mask", "to_binary",
    "class_distribution", "to_one_hot", "clean_labels", "relabel", "merge", "copy", "take",
    "create_unlabeled", "to_dict", "from_dict",
]

READ_ONLY = {"labels": np.zeros(5, np.int8), "label_names": ["healthy"], "num_classes": 1, "unique_labels": [0]}


def test_members_exist():
    missing = [name for name in MEMBERS if name not in vars(_veltrix.SAMLabels)]
    assert missing == []
    assert callable(_veltrix.merge_labels)


@pytest.mark.parametrize("name, value", READ_ONLY.items())
def test_properties_are_read_only(x, name, value):
    before = state(x)
    with pytest.raises(AttributeError):
        setattr(x, name, value)
    assert state(x) == before


def test_static_methods_callable_on_class():
    assert len(_veltrix.SAMLabels.create_unlabeled(2)) == 2
    assert len(_veltrix.SAMLabels.from_dict({"labels": [0]})) == 1


def test_class_docstring():
    assert _veltrix.SAMLabels.__doc__.startswith(
        "Per-scan class labels (int8; -1 = unlabeled) together with their names.  "
        "Label 0 is always named 'healthy'."
    )


@pytest.mark.parametrize(
    "member, text",
    [
        ("__init__", "Create labels from an array of int8 class ids and an optional list of label names."),
        ("__init__", "def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | "
                     "collections.abc.Sequence[int], label_names: collections.abc.Sequence[str] = []) -> None"),
        ("labels", "The per-scan label values as an int8 array."),
        ("label_names", "The list of class label names."),
        ("__len__", "Number of labels."),
        ("__getitem__", "Label value at index ``i`` (negative indices count from the end)."),
        ("label_name", "Name of the label of the scan at ``index``."),
        ("label_name_val", "Name of the given numeric label value."),
        ("name_to_value", "Resolve a label name (case-insensitive) to its integer label value."),
        ("has_name", "Return True when ``name`` (case-insensitive) is registered in ``label_names``, "
                     "including the reserved names 'healthy' and 'unlabeled'."),
        ("is_labeled", "Whether any label is not unlabeled (-1)."),
        ("max_label", "Largest numeric label value present."),
        ("num_classes", "Number of distinct labeled classes (excludes unlabeled)."),
        ("unique_labels", "The distinct numeric label values present."),
        ("verify_integrity", "Raise if the labels are inconsistent with their names."),
        ("to_binary", "Convert the labels to binary classification labels."),
        ("to_binary", "def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]"),
        ("class_distribution", "Count the number of signals in each class."),
        ("to_one_hot", "One-hot matrix (n, num_classes) float32; unlabeled rows are all zero."),
        ("to_one_hot", "def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]"),
        ("clean_labels", "Compact the label space in place so label values are consecutive integers starting from 0."),
        ("relabel", "Remap label values and/or names according to ``mapping`` (keys and values may be integers "
                    "or names)."),
        ("relabel", "def relabel(self, mapping: dict[int | str, int | str]) -> None"),
        ("copy", "Return a deep copy of the labels."),
        ("take", "Return the labels at the given scan indices."),
        ("create_unlabeled", "Create ``num_signals`` unlabeled (-1) labels."),
        ("to_dict", "Serialize the labels to a dict."),
        ("to_dict", "def to_dict(self) -> dict[str, object]"),
        ("from_dict", "Recreate labels from a ``to_dict`` dict."),
        ("from_dict", "def from_dict(data: dict[str, object]) -> SAMLabels"),
    ],
)
def test_docstrings(member, text):
    # A signature text may be shown with or without its leading "def ".
    text = text.removeprefix("def ")
    assert text in getattr(_veltrix.SAMLabels, member).__doc__


def test_merge_labels_docstring():
    assert "Merge a list of label objects into a single one." in _veltrix.merge_labels.__doc__


# --------------------------------------------------------------------------- construction


def test_empty_value():
    e = _veltrix.SAMLabels()
    assert len(e) == 0
    assert e.labels.dtype == np.int8 and e.labels.shape == (0,)
    assert e.label_names == []
    assert e.to_dict() == {"labels": [], "label_names": []}
    assert e.is_labeled() is False
    assert e.num_classes == 0 and e.unique_labels == []
    assert e.class_distribution() == {}
    assert e.to_one_hot().shape == (0, 1)
    for mask in (e._healthy_mask(), e._labeled_mask(), e._unlabeled_mask(), e._mask(0), e._mask("x")):
        assert mask.dtype == np.uint8 and mask.shape == (0,)
    with pytest.raises(ValueError, match=re.escape("Labels array empty.")):
        e.verify_integrity()
    with pytest.raises(ValueError, match=re.escape(EMPTY)):
        e.copy()
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        e[0]
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        e.take([0])


@pytest.mark.parametrize(
    "labels",
    [
        [0, 1, -1], (0, 1, -1), range(0, 2), np.array([0, 1, -1], dtype=np.int8),
        np.array([0, 1, -1], dtype=np.int64), [-128, 127],
    ],
    ids=["list", "tuple", "range", "np-int8", "np-int64", "extremes"],
)
def test_construct_from_sequence_without_names(labels):
    y = make(labels)
    expected = [int(v) for v in labels]
    assert y.labels.tolist() == expected
    assert y.labels.dtype == np.int8
    assert y.label_names == []
    assert len(y) == len(expected)


def test_construct_with_keywords_and_tuple_names():
    y = _veltrix.SAMLabels(labels=[0, 1], label_names=("healthy", "crack"))
    assert state(y) == ([0, 1], ["healthy", "crack"])


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(([0, 200],), id="label-above-int8"),
        pytest.param(([0, -129],), id="label-below-int8"),
        pytest.param(([0.5],), id="float-label"),
        pytest.param(([None],), id="None-label"),
        pytest.param((["0"],), id="str-label"),
        pytest.param(("abc",), id="str-as-labels"),
        pytest.param((b"\x00\x01",), id="bytes-as-labels"),
        pytest.param((None,), id="None-labels"),
        pytest.param((5,), id="int-labels"),
        pytest.param(([0], "healthy"), id="str-as-names"),
        pytest.param(([0], [b"healthy"]), id="bytes-name"),
        pytest.param(([0], [1]), id="int-name"),
        pytest.param(([0], None), id="None-names"),
    ],
)
def test_constructor_refuses_unconvertible_arguments(args):
    with pytest.raises(TypeError):
        _veltrix.SAMLabels(*args)


@pytest.mark.parametrize("names", [None, [], ["healthy"], ["bg"]])
def test_empty_labels_refused_without_warning(stdout, names):
    with pytest.raises(ValueError, match=re.escape(EMPTY)):
        make([], names)
    assert stdout() == ""


@pytest.mark.parametrize(
    "names, warns, expected",
    [
        (["bg", "crack"], True, ["healthy", "crack"]),
        (["background", "crack"], True, ["healthy", "crack"]),
        ([""], True, ["healthy"]),
        (["healthy ", "x"], True, ["healthy", "x"]),
        (["unlabeled", "x"], True, ["healthy", "x"]),
        (["crack", "healthy"], True, ["healthy", "healthy"]),
        (["healthy", "crack"], False, ["healthy", "crack"]),
        (["Healthy", "crack"], False, ["Healthy", "crack"]),
        (["HEALTHY"], False, ["HEALTHY"]),
        ([], False, []),
    ],
)
def test_first_name_rule_and_warning(stdout, names, warns, expected):
    y = make([0, 1], names)
    assert y.label_names == expected
    assert stdout() == (WARNING if warns else "")
    assert y.labels.tolist() == [0, 1]


def test_warning_once_per_construction(stdout):
    make([0], ["bg"])
    make([0], ["bg"])
    assert stdout() == WARNING * 2
    _veltrix.SAMLabels.from_dict({"labels": [0, 1], "label_names": ["bg", "a"]})
    assert stdout() == WARNING


def test_other_operations_print_nothing(stdout):
    y = make([0, 1, 2, -1], ["Healthy", "a", "b"])
    z = make([1, 1], ["healthy", "c"])
    y.copy()
    y.take([0, 1])
    y.merge(z)
    _veltrix.merge_labels([y, z])
    _veltrix.SAMLabels.create_unlabeled(3)
    _veltrix.SAMLabels.from_dict(y.to_dict())
    y.relabel({1: "x"})
    y.clean_labels()
    y.verify_integrity()
    y.class_distribution()
    y.to_one_hot()
    assert stdout() == ""


# --------------------------------------------------------------------------- indexing and names


@pytest.mark.parametrize("index, expected", [(0, 0), (1, 1), (2, -1), (-1, -1), (-2, 1), (-3, 0)])
def test_getitem(index, expected):
    y = make([0, 1, -1])
    assert y[index] == expected
    assert type(y[index]) is int


def test_getitem_extremes():
    y = make([-128, 127])
    assert (y[0], y[1]) == (-128, 127)


@pytest.mark.parametrize("index", [3, -4, 2**62, -(2**62)])
def test_getitem_out_of_range(index):
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        make([0, 1, -1])[index]


@pytest.mark.parametrize("index", [1.0, "0", None, 2**63])
def test_getitem_refuses_non_int64(index):
    with pytest.raises(TypeError):
        make([0, 1, -1])[index]


def test_len():
    assert len(make(BASE_LABELS)) == 5
    assert len(_veltrix.SAMLabels.create_unlabeled(1000)) == 1000


@pytest.mark.parametrize("index, expected", [(0, "healthy"), (1, "label1"), (2, "unlabeled")])
def test_label_name(index, expected):
    y = make([0, 1, -1])
    assert y.label_name(index) == expected
    assert y.label_name(index=index) == expected


@pytest.mark.parametrize("index", [3, -1, -3])
def test_label_name_out_of_range_including_negative(index):
    with pytest.raises(IndexError, match=re.escape(OUT_OF_RANGE)):
        make([0, 1, -1]).label_name(index)


@pytest.mark.parametrize(
    "names, value, expected",
    [
        (BASE_NAMES, 0, "healthy"), (BASE_NAMES, 1, "crack"), (BASE_NAMES, 2, "void"), (BASE_NAMES, 3, "label3"),
        (BASE_NAMES, 127, "label127"), (BASE_NAMES, -1, "unlabeled"), (BASE_NAMES, -2, "N/A"),
        (BASE_NAMES, -128, "N/A"), ([], 0, "healthy"), ([], 2, "label2"), ([], -5, "N/A"), ([], -1, "unlabeled"),
        (["Healthy", "a"], 0, "healthy"), (["healthy", "unlabeled"], 1, "unlabeled"),
    ],
)
def test_label_name_val(names, value, expected):
    y = make([0], names)
    assert y.label_name_val(value) == expected
    assert y.label_name_val(label_value=value) == expected


@pytest.mark.parametrize("value", [300, 128, -129, 1.0, "1", None])
def test_label_name_val_refuses_non_int8(value):
    with pytest.raises(TypeError):
        make([0]).label_name_val(value)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("VOID", 2), ("crack", 1), ("Crack", 1), ("HEALTHY", 0), ("healthy", 0), ("Unlabeled", -1), ("", -1),
        ("nothing", -1), ("label5", 5), ("LABEL5", 5), ("Label5x", 5), ("label 5", 5), ("label\t5", 5),
        ("label05", 5), ("label+5", 5), ("label2", 2), ("label1", -1), ("label7", -1), ("label", -1),
        ("label0", -1), ("label-1", -1), ("label300", -1), ("label 7", -1), ("labelx5", -1), ("lab5", -1),
    ],
)
def test_name_to_value(name, expected):
    y = make([0, 5, 2], BASE_NAMES)
    assert y.name_to_value(name) == expected
    assert y.name_to_value(name=name) == expected


@pytest.mark.parametrize(
    "labels, names, name, expected",
    [
        ([0, 1], ["healthy", "unlabeled"], "unlabeled", -1),
        ([0, 1], ["healthy", "healthy"], "healthy", 0),
        ([0, 1, 2], ["healthy", "crack", "Crack"], "CRACK", 1),
        ([0, 3], ["healthy", "label9"], "label9", 1),
        ([0, 3], ["healthy", "label3", "x", "y"], "label3", 1),
        ([0, 1], [], "label1", 1),
        ([0, 1], [], "crack", -1),
    ],
)
def test_name_to_value_precedence(labels, names, name, expected):
    assert make(labels, names).name_to_value(name) == expected


@pytest.mark.parametrize(
    "names, name, expected",
    [
        (BASE_NAMES, "crack", True), (BASE_NAMES, "CRACK", True), (BASE_NAMES, "Void", True),
        (BASE_NAMES, "UNLABELED", True), (BASE_NAMES, "healthy", True), (BASE_NAMES, "Healthy", True),
        (BASE_NAMES, "label5", False), (BASE_NAMES, "", False), (BASE_NAMES, "nope", False),
        (["healthy", ""], "", True), ([], "healthy", True), ([], "unlabeled", True), ([], "crack", False),
        ([], "label5", False),
    ],
)
def test_has_name(names, name, expected):
    y = make([0, 5, 2], names)
    assert y.has_name(name) is expected
    assert y.has_name(name=name) is expected


# --------------------------------------------------------------------------- queries


@pytest.mark.parametrize(
    "labels, is_labeled, max_label, num_classes, unique",
    [
        (BASE_LABELS, True, 2, 3, [0, 1, 2]),
        ([-1, -1], False, -1, 0, []),
        ([0], True, 0, 1, [0]),
        ([-1, 3], True, 3, 1, [3]),
        ([-2], True, -2, 0, [-2]),
        ([-2, -1, 0, 3], True, 3, 2, [-2, 0, 3]),
        ([5, 5, 0], True, 5, 2, [0, 5]),
        ([-128], True, -128, 0, [-128]),
        ([-5, -3], True, -3, 0, [-5, -3]),
        ([127, -128, 0], True, 127, 2, [-128, 0, 127]),
    ],
)
def test_queries(labels, is_labeled, max_label, num_classes, unique):
    y = make(labels)
    assert y.is_labeled() is is_labeled
    assert y.max_label() == max_label
    assert y.num_classes == num_classes
    assert y.unique_labels == unique
    assert all(type(v) is int for v in y.unique_labels)


@pytest.mark.parametrize(
    "labels, names",
    [
        ([-1, -1], ["healthy"]),
        ([0, 1, 2], None),
        ([5], None),
        ([0, 1, 2], ["healthy", "crack", "Crack"]),
        ([0, 1], ["healthy", "a", "b"]),
        (BASE_LABELS, BASE_NAMES),
    ],
)
def test_verify_integrity_passes(labels, names):
    y = make(labels, names)
    before = state(y)
    assert y.verify_integrity() is None
    assert state(y) == before


@pytest.mark.parametrize(
    "labels, names, message",
    [
        ([0, 3], ["healthy", "a", "b"], "Label names list does not cover all label indices."),
        ([2], ["healthy", "a"], "Label names list does not cover all label indices."),
        ([3], ["Healthy"], "Label names list does not cover all label indices."),
        ([0, 3], ["healthy", "a", "b", "a"], "Duplicate label name found: a"),
        ([-1, -1], ["healthy", "a", "a"], "Duplicate label name found: a"),
        ([0], ["healthy", "healthy"], "Duplicate label name found: healthy"),
        ([0], ["healthy", "x", "y", "y", "x"], "Duplicate label name found: y"),
        ([-2, -1, 0, 3], ["healthy"], "Labels array contains invalid values (less than -1)."),
        ([-128], None, "Labels array contains invalid values (less than -1)."),
        ([0, 1], ["Healthy", "crack"], "First label name must be 'healthy' if label names are provided."),
        ([0, 1], ["HEALTHY", "crack", "crack"], "First label name must be 'healthy' if label names are provided."),
    ],
)
def test_verify_integrity_failures(labels, names, message):
    y = make(labels, names)
    before = state(y)
    with pytest.raises(ValueError, match=re.escape(message)):
        y.verify_integrity()
    assert state(y) == before


# --------------------------------------------------------------------------- masks


def reference_mask(labels, test):
    return np.array([1 if test(v) else 0 for v in labels], dtype=np.uint8)


@pytest.mark.parametrize(
    "call, test",
    [
        (lambda y: y._healthy_mask(), lambda v: v == 0),
        (lambda y: y._labeled_mask(), lambda v: v != -1),
        (lambda y: y._unlabeled_mask(), lambda v: v == -1),
        (lambda y: y._mask(1), lambda v: v == 1),
        (lambda y: y._mask(-1), lambda v: v == -1),
        (lambda y: y._mask(-3), lambda v: v == -3),
        (lambda y: y._mask(7), lambda v: False),
        (lambda y: y._mask("crack"), lambda v: v == 1),
        (lambda y: y._mask("CRACK"), lambda v: v == 1),
        (lambda y: y._mask("healthy"), lambda v: v == 0),
        (lambda y: y._mask("label2"), lambda v: v == 2),
        (lambda y: y._mask("no-such-name"), lambda v: v == -1),
    ],
    ids=["healthy", "labeled", "unlabeled", "value-1", "value--1", "value--3", "value-absent", "name", "name-case",
         "name-healthy", "generated-name", "unknown-name"],
)
def test_masks(call, test):
    labels = [0, 1, 2, 1, -1, -3, 0]
    y = make(labels, BASE_NAMES)
    mask = call(y)
    assert isinstance(mask, np.ndarray)
    assert mask.dtype == np.uint8 and mask.shape == (len(labels),)
    np.testing.assert_array_equal(mask, reference_mask(labels, test))


def test_unknown_name_mask_equals_unlabeled_mask(x):
    np.testing.assert_array_equal(x._mask("no-such-name"), x._unlabeled_mask())


def test_mask_is_a_new_array(x):
    mask = x._healthy_mask()
    mask[:] = 9
    assert x.labels.tolist() == BASE_LABELS
    assert x._healthy_mask().tolist() == [1, 0, 0, 0, 0]


@pytest.mark.parametrize("arg", [200, -129, 1.0, None, b"crack"])
def test_mask_refuses_unconvertible_argument(x, arg):
    with pytest.raises(TypeError):
        x._mask(arg)


# --------------------------------------------------------------------------- to_binary


@pytest.mark.parametrize(
    "positive, expected",
    [
        (1, [0, 1, 0, 1, -1]), ("CRACK", [0, 1, 0, 1, -1]), ("crack", [0, 1, 0, 1, -1]),
        (0, [1, 0, 0, 0, -1]), ("healthy", [1, 0, 0, 0, -1]), (2, [0, 0, 1, 0, -1]),
        (-1, [0, 0, 0, 0, 1]), ("unlabeled", [0, 0, 0, 0, 1]), ("UNLABELED", [0, 0, 0, 0, 1]),
        ("delam", [0, 0, 0, 0, -1]), (7, [0, 0, 0, 0, -1]), ("", [0, 0, 0, 0, -1]),
    ],
)
def test_to_binary(x, positive, expected):
    b = x.to_binary(positive)
    assert b.dtype == np.int8 and b.shape == (5,)
    assert b.tolist() == expected
    assert x.to_binary(positive_label=positive).tolist() == expected
    assert state(x) == (BASE_LABELS, BASE_NAMES)


@pytest.mark.parametrize("positive, expected", [(1, [0, -1, 0, 1]), (-3, [1, -1, 0, 0]), ("label1", [0, -1, 0, 1])])
def test_to_binary_values_below_minus_one(positive, expected):
    assert make([-3, -1, 0, 1]).to_binary(positive).tolist() == expected


@pytest.mark.parametrize("positive", [200, -129, 1.5, None, b"crack"])
def test_to_binary_refuses_unconvertible(x, positive):
    with pytest.raises(TypeError):
        x.to_binary(positive)


# --------------------------------------------------------------------------- class_distribution


def reference_distribution(y, labels):
    counts = Counter(labels)
    ref = {}
    for v in sorted(counts):
        ref[y.label_name_val(v)] = counts[v]
    return sorted(ref.items(), key=lambda item: item[0].encode("utf-8"))


@pytest.mark.parametrize(
    "labels, names",
    [
        (BASE_LABELS, BASE_NAMES),
        ([0, 5, 5, 1, -1, -1], None),
        ([1, 2, 2, 1, 1], ["healthy", "crack", "crack"]),
        ([0, 0, 1], ["healthy", "healthy"]),
        ([-1, -1, 1], ["healthy", "unlabeled"]),
        ([-3, -2, -2], None),
        ([-3, -3, -2], None),
        ([0, 1, 2, 2], ["healthy", "Zeta", "alpha"]),
        ([0, 1, 2], ["healthy", "é", "z"]),
    ],
)
def test_class_distribution_matches_counter(labels, names):
    y = make(labels, names)
    d = y.class_distribution()
    assert list(d.items()) == reference_distribution(y, labels)
    assert all(type(v) is int for v in d.values())


def test_class_distribution_literal(x):
    d = x.class_distribution()
    assert list(d.items()) == [("crack", 2), ("healthy", 1), ("unlabeled", 1), ("void", 1)]


def test_class_distribution_shared_name_holds_count_of_larger_value():
    assert make([1, 2, 2, 1, 1], ["healthy", "crack", "crack"]).class_distribution() == {"crack": 2}
    assert make([-3, -3, -3, -2], None).class_distribution() == {"N/A": 1}


def test_class_distribution_of_a_name_that_is_not_utf8(tmp_path):
    path = str(tmp_path / "latin1.h5sam")
    header = _veltrix.SAMHeader(2, 1, 3, 100.0, 0, 1.0)
    _veltrix.SAMScan.from_data(np.zeros((2, 3), np.int8), header).to_h5sam(path)
    with h5py.File(path, "a") as f:
        del f["labels"], f["label_names"]
        f["labels"] = np.array([0, 1], np.int8)
        f["label_names"] = np.array([b"healthy", b"r\xe9sine"])
    scan = _veltrix.SAMScan(path)
    for owner in [scan.samlabels, _veltrix.SAMDataset([scan])]:
        with pytest.raises(UnicodeDecodeError):
            owner.class_distribution()
    with pytest.raises(UnicodeDecodeError):
        scan.samlabels.to_dict()


# --------------------------------------------------------------------------- to_one_hot


def reference_one_hot(labels):
    c = len({v for v in labels if v >= 0})
    if c == 0:
        return np.zeros((len(labels), 1), np.float32)
    m = np.zeros((len(labels), c), np.float32)
    for i, v in enumerate(labels):
        if 0 <= v < c:
            m[i, v] = 1.0
    return m


@pytest.mark.parametrize(
    "labels",
    [BASE_LABELS, [0, 5], [-1, -1, -1], [-2, 0, 1], [1, 2], [3, 0, 1, 2, -1], [-1]],
)
def test_to_one_hot(labels):
    m = make(labels).to_one_hot()
    ref = reference_one_hot(labels)
    assert m.dtype == np.float32
    assert m.shape == ref.shape
    np.testing.assert_array_equal(m, ref)


def test_to_one_hot_literal(x):
    expected = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 0], [0, 0, 0]]
    assert x.to_one_hot().tolist() == expected
    assert make([0, 5]).to_one_hot().tolist() == [[1, 0], [0, 0]]


# --------------------------------------------------------------------------- clean_labels


@pytest.mark.parametrize(
    "labels, names, expected_labels, expected_names",
    [
        ([0, 5, 5, -1], ["healthy"], [0, 1, 1, -1], ["healthy", "label5"]),
        ([-1, -1], ["healthy", "x"], [-1, -1], ["healthy"]),
        ([-1, -1], [], [-1, -1], ["healthy"]),
        ([-3, 0, 2], ["healthy", "a", "b"], [1, 0, 2], ["healthy", "label-3", "b"]),
        ([0, 1, 2], [], [0, 1, 2], ["healthy", "label1", "label2"]),
        ([2, 2], ["Healthy", "a", "b"], [1, 1], ["healthy", "b"]),
        ([1, 3, -1], ["Healthy", "a", "b", "c"], [1, 2, -1], ["healthy", "a", "c"]),
        (BASE_LABELS, BASE_NAMES, BASE_LABELS, BASE_NAMES),
        ([0, 1], ["HEALTHY", "a"], [0, 1], ["healthy", "a"]),
    ],
)
def test_clean_labels(labels, names, expected_labels, expected_names):
    y = make(labels, names)
    assert y.clean_labels() is None
    assert state(y) == (expected_labels, expected_names)


# --------------------------------------------------------------------------- relabel


@pytest.mark.parametrize(
    "mapping, expected_labels, expected_names",
    [
        ({"crack": "void"}, [0, 1, 1, 1, -1], ["healthy", "void"]),
        ({1: "fissure"}, BASE_LABELS, ["healthy", "fissure", "void"]),
        ({"CRACK": "fissure"}, BASE_LABELS, ["healthy", "fissure", "void"]),
        ({"crack": -1}, [0, -1, 1, -1, -1], ["healthy", "void"]),
        ({"unlabeled": 0}, [0, 1, 2, 1, 0], BASE_NAMES),
        ({1: 2, 2: 1}, [0, 2, 1, 2, -1], BASE_NAMES),
        ({"crack": "Void"}, [0, 1, 1, 1, -1], ["healthy", "Void"]),
        ({0: "normal"}, BASE_LABELS, BASE_NAMES),
        ({}, BASE_LABELS, BASE_NAMES),
        ({"crack": "unlabeled"}, BASE_LABELS, ["healthy", "unlabeled", "void"]),
        ({True: 0}, [0, 0, 1, 0, -1], ["healthy", "void"]),
        ({1: 0}, [0, 0, 1, 0, -1], ["healthy", "void"]),
        ({7: 1}, BASE_LABELS, BASE_NAMES),
        ({-1: 2}, [0, 1, 2, 1, 2], BASE_NAMES),
        ({"void": "crack", "crack": "void"}, [0, 2, 1, 2, -1], BASE_NAMES),
        ({"crack": 2, 1: 0}, [0, 1, 1, 1, -1], ["healthy", "void"]),
        ({"crack": 0, "CRACK": 2}, [0, 0, 1, 0, -1], ["healthy", "void"]),
        ({1: 2, "crack": "crack"}, [0, 1, 1, 1, -1], ["healthy", "void"]),
        (OrderedDict([(2, "hole")]), BASE_LABELS, ["healthy", "crack", "hole"]),
    ],
    ids=lambda v: repr(v)[:40],
)
def test_relabel(x, mapping, expected_labels, expected_names):
    assert x.relabel(mapping) is None
    assert state(x) == (expected_labels, expected_names)


@pytest.mark.parametrize(
    "labels, names, mapping, expected_labels, expected_names",
    [
        ([0, 1, 2], [], {}, [0, 1, 2], ["healthy", "label1", "label2"]),
        ([0, 1, 2], ["healthy"], {2: "void"}, [0, 1, 2], ["healthy", "label1", "label2"]),
        ([0, 2, 2], ["healthy", "a", "b"], {2: 1}, [0, 1, 1], ["healthy", "a"]),
        ([-1, 1], ["healthy", "a"], {"unlabeled": "x"}, [-1, 1], ["healthy", "a"]),
    ],
)
def test_relabel_other_values(labels, names, mapping, expected_labels, expected_names):
    y = make(labels, names)
    y.relabel(mapping)
    assert state(y) == (expected_labels, expected_names)


@pytest.mark.parametrize(
    "mapping, key",
    [({"delam": 1}, "delam"), ({"DeLaM": 1}, "DeLaM"), ({1: 0, "delam": 1}, "delam"), ({"label1": 2}, "label1")],
)
def test_relabel_unknown_name_raises_key_error_and_changes_nothing(mapping, key):
    y = make([0, 5, 2, -1], BASE_NAMES)
    before = state(y)
    with pytest.raises(KeyError, match=re.escape("Label name not found: " + key)) as err:
        y.relabel(mapping)
    assert err.value.args[0] == "Label name not found: " + key
    assert state(y) == before


@pytest.mark.parametrize(
    "mapping",
    [
        pytest.param({1.5: 2}, id="float-key"),
        pytest.param({1: 2.5}, id="float-target"),
        pytest.param({None: 1}, id="None-key"),
        pytest.param({1: None}, id="None-target"),
        pytest.param({np.int64(1): 0}, id="numpy-key"),
        pytest.param({(1,): 0}, id="tuple-key"),
        pytest.param({b"crack": 0}, id="bytes-key"),
        pytest.param({1: 0, 2: [1]}, id="list-target-after-good-entry"),
    ],
)
def test_relabel_conversion_failure_raises_runtime_error_and_changes_nothing(x, mapping):
    with pytest.raises(RuntimeError):
        x.relabel(mapping)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_relabel_key_beyond_int64_fails_cleanly(x):
    with pytest.raises((RuntimeError, OverflowError)):
        x.relabel({2**70: 0})
    assert state(x) == (BASE_LABELS, BASE_NAMES)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(([(1, 2)],), {}, id="list-of-pairs"),
        pytest.param((None,), {}, id="None"),
        pytest.param(("crack",), {}, id="str"),
        pytest.param((), {"mapping": {1: 2}}, id="keyword"),
        pytest.param((), {}, id="missing"),
    ],
)
def test_relabel_refuses_non_dict_and_keywords(x, args, kwargs):
    with pytest.raises(TypeError):
        x.relabel(*args, **kwargs)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


@pytest.mark.parametrize("mapping", [{300: 1}, {1: 300}, {-129: 0}, {1: -1000}, {1000: "x"}])
def test_relabel_with_integer_outside_int8_fails_cleanly(mapping):
    run_isolated(f"""
        x = SAMLabels({BASE_LABELS!r}, {BASE_NAMES!r})
        x.relabel({mapping!r})
        x.to_dict()
    """)


# --------------------------------------------------------------------------- merge and merge_labels


def merge_both_ways(a, b):
    return [a.merge(b), _veltrix.merge_labels([a, b])]


MERGE_CASES = [
    pytest.param(([0, 1], ["healthy", "Crack"]), ([2, 1, -1], ["healthy", "void", "crack"]),
                 [0, 1, 1, 2, -1], ["healthy", "Crack", "void"], id="names-across-case"),
    pytest.param(([2, 1, -1], ["healthy", "void", "crack"]), ([0, 1], ["healthy", "Crack"]),
                 [2, 1, -1, 0, 2], ["healthy", "void", "crack"], id="order-follows-first-appearance"),
    pytest.param(([3, 0], ["healthy", "a", "b", "HEALTHY"]), ([1], ["healthy", "x"]),
                 [0, 0, 1], ["healthy", "x"], id="healthy-named-class-joins-0"),
    pytest.param(([1], ["healthy", "unlabeled"]), ([0], ["healthy"]),
                 [1, 0], ["healthy", "unlabeled"], id="unlabeled-name-is-a-class"),
    pytest.param(([0, 2], []), ([3, 2], []),
                 [0, 1, 2, 1], ["healthy", "label2", "label3"], id="generated-names"),
    pytest.param(([0, 2], ["healthy", "crack", "void"]), ([0], ["healthy"]),
                 [0, 1, 0], ["healthy", "void"], id="unused-names-dropped"),
    pytest.param(([-1, -1], ["healthy"]), ([-1], ["healthy"]),
                 [-1, -1, -1], ["healthy"], id="all-unlabeled"),
    pytest.param(([-2, 1], ["healthy", "a"]), ([0], []),
                 [1, 2, 0], ["healthy", "label-2", "a"], id="values-below-minus-one"),
    pytest.param(([1, 1], ["Healthy", "A"]), ([1], ["healthy", "a"]),
                 [1, 1, 1], ["healthy", "A"], id="first-form-kept"),
]


@pytest.mark.parametrize("a_args, b_args, expected_labels, expected_names", MERGE_CASES)
def test_merge(a_args, b_args, expected_labels, expected_names):
    a, b = make(*a_args), make(*b_args)
    before_a, before_b = state(a), state(b)
    for merged in merge_both_ways(a, b):
        assert type(merged) is _veltrix.SAMLabels
        assert state(merged) == (expected_labels, expected_names)
    assert state(a) == before_a
    assert state(b) == before_b


def test_merge_labels_three_instances_and_tuple():
    a = make([0, 1], ["healthy", "crack"])
    b = make([1], ["healthy", "void"])
    c = make([2, 1, -1], ["healthy", "VOID", "Crack"])
    for merged in (_veltrix.merge_labels([a, b, c]), _veltrix.merge_labels((a, b, c)),
                   _veltrix.merge_labels(instances=[a, b, c])):
        assert state(merged) == ([0, 1, 2, 1, 2, -1], ["healthy", "crack", "void"])
    assert state(c) == ([2, 1, -1], ["healthy", "VOID", "Crack"])


def test_merge_with_itself(x):
    merged = x.merge(x)
    assert state(merged) == (BASE_LABELS * 2, BASE_NAMES)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_merge_result_is_independent(x):
    y = make([1], ["healthy", "crack"])
    merged = x.merge(y)
    merged.labels[0] = 2
    assert x.labels.tolist() == BASE_LABELS
    assert not np.shares_memory(merged.labels, x.labels)


def test_merge_with_empty_value_uses_the_other():
    merged = _veltrix.merge_labels([_veltrix.SAMLabels(), make([0, 2], ["healthy", "a", "b"])])
    assert state(merged) == ([0, 1], ["healthy", "b"])


@pytest.mark.parametrize(
    "instances, error, message",
    [
        pytest.param(lambda a, b: [a], ValueError, TOO_FEW, id="one"),
        pytest.param(lambda a, b: [], ValueError, TOO_FEW, id="none"),
        pytest.param(lambda a, b: [_veltrix.SAMLabels(), _veltrix.SAMLabels()], ValueError, EMPTY, id="two-empty"),
        pytest.param(lambda a, b: [a, 3], TypeError, None, id="non-labels-element"),
        pytest.param(lambda a, b: [a, None], TypeError, None, id="None-element"),
        pytest.param(lambda a, b: None, TypeError, None, id="None"),
        pytest.param(lambda a, b: 5, TypeError, None, id="int"),
    ],
)
def test_merge_labels_errors(instances, error, message):
    a, b = make([0, 1]), make([1])
    with pytest.raises(error, match=re.escape(message) if message else None):
        _veltrix.merge_labels(instances(a, b))
    assert state(a) == ([0, 1], [])


@pytest.mark.parametrize(
    "call",
    [lambda y: y.merge(3), lambda y: y.merge(None), lambda y: y.merge([y, y]), lambda y: y.merge(other=y),
     lambda y: y.merge()],
    ids=["int", "None", "list", "keyword", "missing"],
)
def test_merge_refuses(x, call):
    with pytest.raises(TypeError):
        call(x)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_merge_beyond_127_classes_fails_cleanly():
    run_isolated("""
        a = SAMLabels(list(range(0, 101)), ["healthy"] + ["a%d" % i for i in range(1, 101)])
        b = SAMLabels(list(range(1, 101)), ["healthy"] + ["b%d" % i for i in range(1, 101)])
        merge_labels([a, b]).to_dict()
    """)


# --------------------------------------------------------------------------- copy, take, create_unlabeled


def test_copy_is_equal_and_independent(x):
    c = x.copy()
    assert type(c) is _veltrix.SAMLabels and c is not x
    assert state(c) == state(x)
    c.labels[0] = 2
    c.relabel({1: "fissure"})
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_copy_keeps_healthy_in_other_case(stdout):
    y = make([0, 1], ["Healthy", "a"])
    stdout()
    assert state(y.copy()) == ([0, 1], ["Healthy", "a"])
    assert stdout() == ""


@pytest.mark.parametrize(
    "indices, expected",
    [([4, 0, 0], [-1, 0, 0]), ([0], [0]), ((1, 2), [1, 2]), (np.array([3, 1]), [1, 1]), (range(5), BASE_LABELS)],
    ids=["repeats", "single", "tuple", "numpy", "range"],
)
def test_take(x, indices, expected):
    t = x.take(indices)
    assert state(t) == (expected, BASE_NAMES)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_take_keeps_names_as_they_are(stdout):
    y = make([0, 1], ["Healthy", "a", "unused"])
    stdout()
    assert state(y.take([1])) == ([1], ["Healthy", "a", "unused"])
    assert stdout() == ""


@pytest.mark.parametrize(
    "indices, error, message",
    [
        ([], ValueError, EMPTY_TAKE),
        ([5], IndexError, OUT_OF_RANGE),
        ([0, 5], IndexError, OUT_OF_RANGE),
        ([2**63], IndexError, OUT_OF_RANGE),
        ([-1], TypeError, None),
        ([0.0], TypeError, None),
        (None, TypeError, None),
        ("0", TypeError, None),
    ],
)
def test_take_errors(x, indices, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        x.take(indices)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_take_refuses_keyword(x):
    with pytest.raises(TypeError):
        x.take(indices=[0])


def test_create_unlabeled(stdout):
    for y in (_veltrix.SAMLabels.create_unlabeled(3), _veltrix.SAMLabels.create_unlabeled(num_signals=3)):
        assert state(y) == ([-1, -1, -1], ["healthy"])
        y.verify_integrity()
    assert stdout() == ""


@pytest.mark.parametrize("n, error", [(0, ValueError), (-1, TypeError), (1.5, TypeError), (None, TypeError)])
def test_create_unlabeled_errors(n, error):
    with pytest.raises(error, match=re.escape(EMPTY) if error is ValueError else None):
        _veltrix.SAMLabels.create_unlabeled(n)


# --------------------------------------------------------------------------- to_dict / from_dict


def test_to_dict(x):
    d = x.to_dict()
    assert list(d) == ["labels", "label_names"]
    assert d == {"labels": BASE_LABELS, "label_names": BASE_NAMES}
    assert all(type(v) is int for v in d["labels"])
    d["labels"].append(5)
    assert x.to_dict()["labels"] == BASE_LABELS


@pytest.mark.parametrize(
    "labels, names",
    [(BASE_LABELS, BASE_NAMES), ([-128, 127, -1], []), ([0, 1], ["Healthy", "x"]), ([-1], ["healthy"])],
)
def test_to_dict_from_dict_round_trip(labels, names):
    y = make(labels, names)
    z = _veltrix.SAMLabels.from_dict(y.to_dict())
    assert state(z) == state(y)


@pytest.mark.parametrize(
    "data, expected_labels, expected_names",
    [
        ({"labels": [0, 1]}, [0, 1], ["healthy"]),
        ({"labels": [0, 1], "label_names": ["healthy", "crack"]}, [0, 1], ["healthy", "crack"]),
        ({"labels": [0], "label_names": []}, [0], []),
        ({"labels": [0], "label_names": ("a",)}, [0], ["healthy"]),
        ({"labels": [0], "label_names": None}, [0], ["healthy"]),
        ({"labels": [np.int64(1), True, np.int8(-1)]}, [1, 1, -1], ["healthy"]),
        ({"labels": [0], "other": 5}, [0], ["healthy"]),
        (OrderedDict(labels=[2]), [2], ["healthy"]),
    ],
    ids=["labels-only", "both", "empty-names", "tuple-names-ignored", "None-names-ignored", "implicit-int8",
         "other-keys", "dict-subclass"],
)
def test_from_dict(stdout, data, expected_labels, expected_names):
    y = _veltrix.SAMLabels.from_dict(data)
    assert type(y) is _veltrix.SAMLabels
    assert state(y) == (expected_labels, expected_names)
    assert _veltrix.SAMLabels.from_dict(data=data).label_names == expected_names
    assert stdout() == ""


def test_from_dict_replaces_first_name_with_warning(stdout):
    y = _veltrix.SAMLabels.from_dict({"labels": [0], "label_names": ["bg"]})
    assert y.label_names == ["healthy"]
    assert stdout() == WARNING


@pytest.mark.parametrize(
    "data",
    [{"labels": (0, 1)}, {"labels": None}, {"labels": np.array([0, 1])}, {"label_names": ["bg"]}, {}],
    ids=["tuple", "None", "ndarray", "no-labels-key", "empty-dict"],
)
def test_from_dict_without_label_list_is_empty(stdout, data):
    with pytest.raises(ValueError, match=re.escape(EMPTY)):
        _veltrix.SAMLabels.from_dict(data)
    assert stdout() == ""


@pytest.mark.parametrize(
    "data",
    [[1], "labels", 5, ({"labels": [0]},), {"labels": [0.5]}, {"labels": ["0"]}, {"labels": [None]},
     {"labels": [0], "label_names": [1]}, {"labels": [0], "label_names": [b"healthy"]}],
    ids=["list", "str", "int", "tuple", "float-label", "str-label", "None-label", "int-name", "bytes-name"],
)
def test_from_dict_conversion_failures(data):
    with pytest.raises(RuntimeError):
        _veltrix.SAMLabels.from_dict(data)


@pytest.mark.parametrize("value", [200, -129])
def test_from_dict_label_out_of_int8_range(value):
    with pytest.raises((RuntimeError, OverflowError)):
        _veltrix.SAMLabels.from_dict({"labels": [0, value]})


def test_from_dict_refuses_none():
    with pytest.raises(TypeError):
        _veltrix.SAMLabels.from_dict(None)


# --------------------------------------------------------------------------- labels view and label_names


def test_labels_is_a_writable_view(x):
    v = x.labels
    assert v.dtype == np.int8 and v.shape == (5,) and v.flags.writeable
    assert np.shares_memory(v, x.labels)
    v[0] = 1
    v[4] = 2
    assert x[0] == 1 and x[4] == 2
    assert x.to_dict()["labels"] == [1, 1, 2, 1, 2]
    assert x.unique_labels == [1, 2]


def test_labels_view_keeps_object_alive():
    y = make([3, -1, 7], ["healthy"])
    v = y.labels
    del y
    gc.collect()
    assert v.tolist() == [3, -1, 7]
    v[1] = 4
    assert v.tolist() == [3, 4, 7]


def test_label_names_returns_a_new_list(x):
    names = x.label_names
    names.append("extra")
    names[0] = "changed"
    assert x.label_names == BASE_NAMES
    assert x.label_names is not x.label_names


# --------------------------------------------------------------------------- positional-only parameters


@pytest.mark.parametrize(
    "call",
    [
        lambda y: y.__getitem__(i=0),
        lambda y: y.__getitem__(index=0),
        lambda y: y._mask(value=1),
        lambda y: y._mask(name="crack"),
        lambda y: y.relabel(mapping={}),
        lambda y: y.merge(other=y),
        lambda y: y.take(indices=[0]),
    ],
    ids=["getitem-i", "getitem-index", "mask-value", "mask-name", "relabel", "merge", "take"],
)
def test_positional_only_parameters_refuse_keywords(x, call):
    with pytest.raises(TypeError):
        call(x)
    assert state(x) == (BASE_LABELS, BASE_NAMES)


def test_positional_only_parameters_accept_position(x):
    assert x.__getitem__(1) == 1
    assert x._mask(1).tolist() == [0, 1, 0, 1, 0]
    assert x._mask("void").tolist() == [0, 0, 1, 0, 0]
    assert len(x.merge(x)) == 10
    assert len(x.take([0])) == 1


# --------------------------------------------------------------------------- choices left open


@pytest.mark.parametrize(
    "body",
    [
        pytest.param("SAMLabels().max_label()", id="max-label-of-empty"),
        pytest.param("""
            names = ["healthy"] + ["n%d" % i for i in range(1, 200)]
            names[150] = "target"
            y = SAMLabels([0, 1], names)
            y.name_to_value("target")
            y._mask("target")
        """, id="name-at-index-150"),
        pytest.param("""
            y = SAMLabels(list(range(-128, 128)))
            y.clean_labels()
            y.to_dict()
        """, id="clean-beyond-127"),
    ],
)
def test_open_choices_fail_cleanly(body):
    run_isolated(body)
