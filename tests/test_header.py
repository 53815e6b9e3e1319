"""Tests for SAMHeader: constructors, properties, extra metadata, JSON forms, time axis, copy, equality and hashing."""

import enum
import json
import math
import os
import re
import subprocess
import sys
from collections import OrderedDict

import numpy as np
import pytest

import _veltrix

# Keys of to_json, in the order in which the dict is filled.
JSON_FIELDS = [
    "scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
    "resolution", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor",
]

# Constructor parameters, in positional order.
CTOR_PARAMS = [
    "scanspline", "nlines", "scanlen", "samplerate", "tzero", "resolution", "interpolated",
    "quality", "mode", "transducer_in", "transducer_through", "cellid", "downsample_factor", "extra",
]

DEFAULTS = {
    "scanspline": 0, "nlines": 0, "scanlen": 0, "samplerate": 0.0, "tzero": 0, "resolution": 0.0,
    "interpolated": False, "quality": True, "mode": "", "transducer_in": "", "transducer_through": "",
    "cellid": "", "downsample_factor": 1, "extra": {},
}

FULL = {
    "scanspline": 4, "nlines": 3, "scanlen": 100, "samplerate": 50.0, "tzero": 10, "resolution": 2.5,
    "interpolated": True, "quality": False, "mode": "echo", "transducer_in": "50MHz",
    "transducer_through": "none", "cellid": "cell-7", "downsample_factor": 2,
}

BASE_ARGS = (4, 3, 100, 50.0, 10, 2.5)

VALUE_ERROR = "cannot convert value to JSON"


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"))


def full_header(**extra_kwargs):
    return _veltrix.SAMHeader(**{**FULL, **extra_kwargs})


class MyInt(int):
    pass


class MyStr(str):
    pass


class MyList(list):
    pass


class MyDict(dict):
    pass


class Colour(enum.IntEnum):
    RED = 7


# --------------------------------------------------------------------------- construction


def test_default_header_fields():
    h = _veltrix.SAMHeader()
    for name, value in DEFAULTS.items():
        got = getattr(h, name)
        assert got == value, name
        assert type(got) is type(value), name


def test_default_header_json_text():
    h = _veltrix.SAMHeader()
    expected = (
        '{"cellid":"","downsample_factor":1,"interpolated":false,"mode":"","nlines":0,'
        '"quality":true,"resolution":0.0,"samplerate":0.0,"scanlen":0,"scanspline":0,'
        '"transducer_in":"","transducer_through":"","tzero":0}'
    )
    assert h.json_str() == expected
    assert str(h) == expected


def test_six_argument_constructor_keeps_values_and_defaults_the_rest():
    h = _veltrix.SAMHeader(*BASE_ARGS)
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == BASE_ARGS
    for name in ["interpolated", "quality", "mode", "transducer_in", "transducer_through", "cellid",
                 "downsample_factor", "extra"]:
        assert getattr(h, name) == DEFAULTS[name], name


def test_full_constructor_by_position_equals_by_keyword():
    extra = {"k": "v", "n": 3}
    positional = _veltrix.SAMHeader(*[FULL[p] for p in CTOR_PARAMS[:-1]], extra)
    keyword = _veltrix.SAMHeader(**FULL, extra=extra)
    for h in (positional, keyword):
        for name, value in FULL.items():
            assert getattr(h, name) == value, name
        assert h.extra == extra
    assert positional == keyword


def test_integers_accepted_for_float_parameters():
    h = _veltrix.SAMHeader(4, 3, 100, 50, 10, 2)
    assert h.samplerate == 50.0 and type(h.samplerate) is float
    assert h.resolution == 2.0 and type(h.resolution) is float


def test_no_value_is_validated():
    h = _veltrix.SAMHeader(-1, -2, -3, 0.0, -4, -5.0, downsample_factor=-6)
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution,
            h.downsample_factor) == (-1, -2, -3, 0.0, -4, -5.0, -6)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(BASE_ARGS, {"interpolated": 1}, id="interpolated=1"),
        pytest.param(BASE_ARGS, {"quality": 0}, id="quality=0"),
        pytest.param(BASE_ARGS, {"interpolated": np.bool_(True)}, id="interpolated=np.bool_"),
        pytest.param(BASE_ARGS, {"interpolated": None}, id="interpolated=None"),
        pytest.param(BASE_ARGS, {"mode": None}, id="mode=None"),
        pytest.param(BASE_ARGS, {"mode": b"echo"}, id="mode=bytes"),
        pytest.param(BASE_ARGS, {"cellid": 5}, id="cellid=int"),
        pytest.param(BASE_ARGS, {"downsample_factor": 2.5}, id="downsample_factor=float"),
        pytest.param(BASE_ARGS, {"downsample_factor": None}, id="downsample_factor=None"),
        pytest.param((2.5,) + BASE_ARGS[1:], {}, id="scanspline=2.5"),
        pytest.param((None,) + BASE_ARGS[1:], {}, id="scanspline=None"),
        pytest.param((2**63,) + BASE_ARGS[1:], {}, id="scanspline=2**63"),
        pytest.param(BASE_ARGS[:3] + ("50",) + BASE_ARGS[4:], {}, id="samplerate=str"),
        pytest.param(BASE_ARGS[:3] + (None,) + BASE_ARGS[4:], {}, id="samplerate=None"),
        pytest.param(BASE_ARGS[:4] + (1.5,) + BASE_ARGS[5:], {}, id="tzero=1.5"),
        pytest.param(BASE_ARGS[:3], {}, id="too-few-arguments"),
        pytest.param(BASE_ARGS, {"colour": "red"}, id="unknown-keyword"),
    ],
)
def test_constructor_refuses_unconvertible_arguments(args, kwargs):
    with pytest.raises(TypeError):
        _veltrix.SAMHeader(*args, **kwargs)


def test_constructor_extra_argument():
    assert _veltrix.SAMHeader(*BASE_ARGS, extra=None).extra == {}
    assert _veltrix.SAMHeader(*BASE_ARGS, extra={"b": True, "a": 1}).extra == {"a": 1, "b": True}
    assert _veltrix.SAMHeader(*BASE_ARGS, extra=MyDict(x=1.5)).extra == {"x": 1.5}


@pytest.mark.parametrize(
    "extra, error, message",
    [
        ({"t": (1, 2)}, ValueError, VALUE_ERROR),
        ({"n": None}, ValueError, VALUE_ERROR),
        ([("a", 1)], RuntimeError, None),
        ({1: 2}, RuntimeError, None),
        (5, RuntimeError, None),
    ],
)
def test_constructor_extra_errors(extra, error, message):
    with pytest.raises(error, match=re.escape(message) if message else None):
        _veltrix.SAMHeader(*BASE_ARGS, extra=extra)


# --------------------------------------------------------------------------- properties

PROPERTY_DOCS = {
    "scanspline": "Scans per line (grid columns).",
    "nlines": "Number of lines (grid rows).",
    "interpolated": "Whether the acquisition was interpolated.",
    "scanlen": "Samples per A-scan.",
    "samplerate": "Sampling rate in MHz.",
    "tzero": "Time origin in ns.",
    "quality": "Quality flag of the acquisition.",
    "resolution": "Lateral resolution in um per pixel.",
    "mode": "Acquisition mode.",
    "transducer_in": "Input transducer.",
    "transducer_through": "Through transducer.",
    "cellid": "Cell identifier.",
    "downsample_factor": "Downsampling factor applied to the acquisition.",
    "extra": "Additional metadata as a dict.",
}


@pytest.mark.parametrize("name, doc", PROPERTY_DOCS.items())
def test_property_docstring(name, doc):
    assert getattr(_veltrix.SAMHeader, name).__doc__ == doc


@pytest.mark.parametrize(
    "name, value",
    [
        ("scanspline", 17), ("scanspline", -5), ("nlines", 2**63 - 1), ("scanlen", 0),
        ("samplerate", 12.5), ("samplerate", float("inf")), ("tzero", -(2**63)), ("resolution", -0.25),
        ("interpolated", True), ("quality", False), ("mode", "through"),
        ("transducer_in", "Ünïcode ✓ 超音波"), ("transducer_through", ""), ("cellid", "x" * 1000),
        ("downsample_factor", 0),
    ],
)
def test_property_set_and_get(name, value):
    h = full_header()
    before = h.to_json()
    setattr(h, name, value)
    got = getattr(h, name)
    assert got == value and type(got) is type(value)
    after = h.to_json()
    assert after[name] == value
    assert {k: v for k, v in after.items() if k != name} == {k: v for k, v in before.items() if k != name}


@pytest.mark.parametrize(
    "name, value, expected, expected_type",
    [
        ("samplerate", 3, 3.0, float),
        ("resolution", np.float32(0.5), 0.5, float),
        ("samplerate", np.float64(2.5), 2.5, float),
        ("scanspline", np.int64(7), 7, int),
        ("tzero", True, 1, int),
    ],
)
def test_setter_implicit_conversions(name, value, expected, expected_type):
    h = _veltrix.SAMHeader()
    setattr(h, name, value)
    got = getattr(h, name)
    assert got == expected and type(got) is expected_type


@pytest.mark.parametrize(
    "name, value",
    [
        ("scanspline", 2.5), ("scanspline", "3"), ("scanspline", None), ("scanspline", 2**63),
        ("tzero", -(2**63) - 1), ("downsample_factor", 1.0), ("samplerate", "50"), ("samplerate", None),
        ("interpolated", 1), ("interpolated", 0), ("quality", np.bool_(False)), ("quality", None),
        ("mode", b"echo"), ("mode", None), ("cellid", 3),
    ],
)
def test_setter_refuses_unconvertible_values(name, value):
    h = full_header()
    before = getattr(h, name)
    with pytest.raises(TypeError):
        setattr(h, name, value)
    assert getattr(h, name) == before


def test_class_docstring():
    doc = _veltrix.SAMHeader.__doc__
    assert doc.startswith(
        "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings."
    )
    attributes = doc[doc.index("Attributes"):]
    for name in PROPERTY_DOCS:
        assert name in attributes, name


@pytest.mark.parametrize(
    "member, text",
    [
        ("__init__", "Create a SAM header."),
        ("to_json", "Serialize the header to a JSON-compatible dict."),
        ("to_json", "def to_json(self) -> dict[str, object]"),
        ("json_str", "Serialize the header to a JSON string."),
        ("time", "Time axis in ns for samples ``start``..``end``."),
        ("time", "def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
        ("copy", "Return a copy of the header."),
        ("__str__", "JSON string representation of the header."),
        ("__hash__", "Stable hash of the header."),
        ("__eq__", "Compare two headers for equality."),
    ],
)
def test_method_docstrings(member, text):
    # A signature text may be shown with or without its leading "def ".
    text = text.removeprefix("def ")
    assert text in getattr(_veltrix.SAMHeader, member).__doc__


# --------------------------------------------------------------------------- extra


def test_extra_keys_come_back_in_byte_order():
    keys = ["b", "a", "B", "_", "ab", "é", "z", "A1", ""]
    h = _veltrix.SAMHeader()
    h.extra = {k: i for i, k in enumerate(keys)}
    expected = sorted(keys, key=lambda k: k.encode("utf-8"))
    assert list(h.extra) == expected
    assert list(h.to_json())[len(JSON_FIELDS):] == expected
    assert h.extra == {k: i for i, k in enumerate(keys)}


def test_extra_mixed_scalars_read_back_sorted():
    h = _veltrix.SAMHeader()
    h.extra = {"b": True, "a": 1, "f": 1.5, "s": "x"}
    got = h.extra
    assert list(got.items()) == [("a", 1), ("b", True), ("f", 1.5), ("s", "x")]
    assert type(got["b"]) is bool and type(got["a"]) is int


@pytest.mark.parametrize(
    "value, expected, expected_type",
    [
        (True, True, bool), (False, False, bool),
        (1, 1, int), (0, 0, int), (2**63 - 1, 2**63 - 1, int), (-(2**63), -(2**63), int),
        (MyInt(5), 5, int), (Colour.RED, 7, int),
        (1.5, 1.5, float), (-0.0, 0.0, float), (float("inf"), float("inf"), float),
        (np.float64(2.5), 2.5, float),
        ("x", "x", str), ("", "", str), ("é ✓", "é ✓", str), (MyStr("y"), "y", str),
    ],
)
def test_extra_scalar_classification(value, expected, expected_type):
    h = _veltrix.SAMHeader()
    h.extra = {"v": value}
    got = h.extra["v"]
    assert got == expected and type(got) is expected_type
    stored = h.to_json()["v"]
    assert stored == expected and type(stored) is expected_type


@pytest.mark.parametrize(
    "value",
    [
        [3, 1], {"z": 1, "a": [2]}, [], {}, ["é", None, True, 1.5, {"y": [], "x": "q"}],
        OrderedDict([("b", 1), ("a", 2)]), MyList([1, "two"]), MyDict(k=[1, 2]), [[[]]],
        {"1": "a", "10": "b", "2": "c"},
    ],
    ids=lambda v: repr(v)[:30],
)
def test_extra_list_and_dict_stored_as_compact_json(value):
    h = _veltrix.SAMHeader()
    h.extra = {"v": value}
    text = compact(value)
    assert h.to_json()["v"] == text
    got = h.extra["v"]
    assert got == json.loads(text)
    assert type(got) is type(json.loads(text))


def test_extra_dict_value_keys_sorted_when_stored():
    h = _veltrix.SAMHeader()
    h.extra = {"l": [3, 1], "d": {"z": 1, "a": [2]}}
    assert h.to_json()["l"] == "[3,1]"
    assert h.to_json()["d"] == '{"a":[2],"z":1}'
    assert list(h.extra["d"]) == ["a", "z"]


def test_extra_list_with_nan_uses_json_module_spelling():
    h = _veltrix.SAMHeader()
    h.extra = {"v": [float("nan"), float("inf")]}
    assert h.to_json()["v"] == "[NaN,Infinity]"
    got = h.extra["v"]
    assert math.isnan(got[0]) and got[1] == float("inf")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[1, 2]", [1, 2]),
        ("[]", []),
        ('{"b": 1, "a": 2}', {"b": 1, "a": 2}),
        ("[oops", "[oops"),
        ("{oops", "{oops"),
        ("[1] trailing", "[1] trailing"),
        (" [1]", " [1]"),
        ("1", "1"),
        ("true", "true"),
        ("null", "null"),
        ('"q"', '"q"'),
        ("", ""),
    ],
)
def test_extra_string_values_parsed_only_when_json_container(text, expected):
    h = _veltrix.SAMHeader()
    h.extra = {"s": text}
    got = h.extra["s"]
    assert got == expected and type(got) is type(expected)
    assert h.to_json()["s"] == text


BAD_EXTRA_VALUES = [
    pytest.param((1, 2), id="tuple"),
    pytest.param(None, id="None"),
    pytest.param(b"x", id="bytes"),
    pytest.param({1, 2}, id="set"),
    pytest.param(frozenset(), id="frozenset"),
    pytest.param(np.int64(3), id="np.int64"),
    pytest.param(np.bool_(True), id="np.bool_"),
    pytest.param(1 + 2j, id="complex"),
    pytest.param(object(), id="object"),
]


@pytest.mark.parametrize("value", BAD_EXTRA_VALUES)
def test_extra_unsupported_value_raises_value_error(value):
    h = _veltrix.SAMHeader()
    with pytest.raises(ValueError, match=re.escape(VALUE_ERROR)):
        h.extra = {"v": value}


BAD_EXTRA_CONVERSIONS = [
    pytest.param([("a", 1)], id="list-of-pairs"),
    pytest.param((("a", 1),), id="tuple-of-pairs"),
    pytest.param("abc", id="str"),
    pytest.param(5, id="int"),
    pytest.param({1: 2}, id="int-key"),
    pytest.param({b"k": 2}, id="bytes-key"),
    pytest.param({"big": 2**63}, id="int-above-range"),
    pytest.param({"small": -(2**63) - 1}, id="int-below-range"),
]


@pytest.mark.parametrize("extra", BAD_EXTRA_CONVERSIONS)
def test_extra_failed_conversion_raises_runtime_error(extra):
    h = _veltrix.SAMHeader()
    with pytest.raises(RuntimeError):
        h.extra = extra


def circular():
    lst = [1]
    lst.append(lst)
    return lst


JSON_FAILURES = [
    pytest.param([object()], id="unencodable-element"),
    pytest.param({"d": {1: "a", "b": 2}}, id="unsortable-keys"),
    pytest.param([b"x"], id="bytes-element"),
    pytest.param(circular(), id="circular"),
]


@pytest.mark.parametrize("value", JSON_FAILURES)
def test_extra_json_module_errors_propagate_unchanged(value):
    with pytest.raises(Exception) as reference:
        compact(value)
    h = _veltrix.SAMHeader()
    with pytest.raises(type(reference.value), match=re.escape(str(reference.value))) as got:
        h.extra = {"v": value}
    assert type(got.value) is type(reference.value)


@pytest.mark.parametrize(
    "bad",
    [pytest.param({"v": p.values[0]}, id=p.id) for p in BAD_EXTRA_VALUES[:3]]
    + BAD_EXTRA_CONVERSIONS
    + [pytest.param({"v": p.values[0]}, id=p.id) for p in JSON_FAILURES[:2]]
    + [
        pytest.param({"a": 1, "z": None}, id="good-entry-then-bad-value"),
        pytest.param({"a": 1, 3: 4}, id="good-entry-then-bad-key"),
        pytest.param({"keep": 2, "z": [object()]}, id="good-entry-then-json-error"),
    ],
)
def test_failed_extra_assignment_leaves_extra_unchanged(bad):
    h = _veltrix.SAMHeader()
    h.extra = {"keep": 1, "l": [1, 2]}
    with pytest.raises((ValueError, RuntimeError, TypeError)):
        h.extra = bad
    assert h.extra == {"keep": 1, "l": [1, 2]}
    assert h.to_json()["l"] == "[1,2]"


def test_extra_getter_returns_a_new_detached_dict():
    h = _veltrix.SAMHeader()
    h.extra = {"a": 1, "l": [1]}
    d = h.extra
    assert d is not h.extra
    d["a"] = 99
    d["new"] = "x"
    d["l"].append(2)
    assert h.extra == {"a": 1, "l": [1]}


def test_extra_assignment_replaces_the_whole_map():
    h = _veltrix.SAMHeader()
    h.extra = {"a": 1, "b": 2}
    h.extra = {"c": 3}
    assert h.extra == {"c": 3}


def test_extra_none_empties():
    h = _veltrix.SAMHeader()
    h.extra = {"a": 1}
    h.extra = None
    assert h.extra == {}
    assert list(h.to_json()) == JSON_FIELDS


def test_extra_accepts_dict_subclass():
    h = _veltrix.SAMHeader()
    h.extra = OrderedDict([("z", 1), ("a", 2)])
    assert list(h.extra.items()) == [("a", 2), ("z", 1)]


# --------------------------------------------------------------------------- to_json


def test_to_json_order_values_and_types():
    h = full_header(extra={"zz": 1, "aa": "x", "mm": [1, 2]})
    d = h.to_json()
    assert list(d) == JSON_FIELDS + ["aa", "mm", "zz"]
    for name in JSON_FIELDS:
        assert d[name] == FULL[name] and type(d[name]) is type(FULL[name]), name
    assert d["aa"] == "x" and d["zz"] == 1 and d["mm"] == "[1,2]"


def test_to_json_float_fields_are_floats_when_built_from_ints():
    d = _veltrix.SAMHeader(4, 3, 100, 50, 10, 2).to_json()
    assert type(d["samplerate"]) is float and type(d["resolution"]) is float


@pytest.mark.parametrize(
    "key, value",
    [("tzero", "late"), ("scanspline", 1.5), ("cellid", 7), ("interpolated", "yes"),
     ("downsample_factor", True), ("mode", [1])],
)
def test_extra_key_overrides_field_and_keeps_its_position(key, value):
    h = full_header(extra={key: value})
    d = h.to_json()
    assert list(d) == JSON_FIELDS
    expected = compact(value) if isinstance(value, list) else value
    assert d[key] == expected and type(d[key]) is type(expected)
    assert getattr(h, key) == FULL[key]


def test_extra_overrides_among_other_extra_keys():
    h = full_header(extra={"aaa": 1, "tzero": "late", "zzz": [1]})
    d = h.to_json()
    assert list(d) == JSON_FIELDS + ["aaa", "zzz"]
    assert list(d).index("tzero") == 5
    assert d["tzero"] == "late" and d["zzz"] == "[1]"


def test_to_json_returns_a_new_dict():
    h = full_header()
    d = h.to_json()
    d["cellid"] = "changed"
    assert h.to_json()["cellid"] == FULL["cellid"]
    assert h.to_json() is not h.to_json()


# --------------------------------------------------------------------------- json_str / __str__

JSON_HEADERS = [
    pytest.param({}, id="default"),
    pytest.param(dict(FULL), id="full"),
    pytest.param(dict(FULL, extra={"l": [3, 1], "d": {"b": 1, "a": 2}, "u": "é", "b": False, "f": 0.1}),
                 id="full-with-extra"),
    pytest.param(dict(FULL, samplerate=float("nan"), resolution=float("inf")), id="non-finite"),
    pytest.param(dict(FULL, extra={"tzero": "late", "aa": -1}), id="override"),
    pytest.param(dict(FULL, mode="échо ✓", cellid='quote " and \\ back'), id="unicode-and-escapes"),
]


@pytest.mark.parametrize("kwargs", JSON_HEADERS)
def test_json_str_is_compact_sorted_dump_of_to_json(kwargs):
    h = _veltrix.SAMHeader(**kwargs)
    expected = compact(h.to_json())
    assert h.json_str() == expected
    assert str(h) == expected


def test_json_str_keeps_extra_json_as_quoted_string():
    h = _veltrix.SAMHeader()
    h.extra = {"l": [1]}
    assert '"l":"[1]"' in h.json_str()


def test_json_str_escapes_non_ascii():
    h = _veltrix.SAMHeader()
    h.mode = "é"
    assert '"mode":"\\u00e9"' in h.json_str()


def test_json_str_has_no_blanks():
    text = full_header(extra={"d": {"a": [1, 2]}}).json_str()
    assert " " not in text
    assert list(json.loads(text)) == sorted(json.loads(text))


# --------------------------------------------------------------------------- time


def reference_time(fs, tzero, scanlen, start=0, end=-1):
    if end < start:
        end = scanlen
    n = end - start
    if n <= 0:
        return np.empty(0)
    first = start * 1000.0 / fs + tzero
    last = end * 1000.0 / fs + tzero
    return np.linspace(first, last, n)


@pytest.mark.parametrize(
    "fs, tzero, scanlen, args",
    [
        (100.0, 0, 10, ()),
        (100.0, 0, 10, (0, 4)),
        (100.0, 0, 10, (2, 3)),
        (100.0, 0, 10, (3, 3)),
        (100.0, 0, 10, (5, 2)),
        (100.0, 0, 10, (5, -7)),
        (100.0, 0, 10, (12, 5)),
        (100.0, 0, 10, (-3,)),
        (100.0, 0, 10, (-1,)),
        (100.0, 0, 10, (-2, 3)),
        (100.0, 0, 10, (0, 25)),
        (50.0, 250, 64, ()),
        (33.3, -1000, 1000, (17, 900)),
        (1.0, 7, 0, ()),
        (250.0, 12345, 4096, (100,)),
    ],
)
def test_time_matches_evenly_spaced_reference(fs, tzero, scanlen, args):
    h = _veltrix.SAMHeader(1, 1, scanlen, fs, tzero, 1.0)
    t = h.time(*args)
    ref = reference_time(fs, tzero, scanlen, *args)
    assert isinstance(t, np.ndarray)
    assert t.dtype == np.float64 and t.ndim == 1
    assert t.shape == ref.shape
    np.testing.assert_allclose(t, ref, rtol=1e-12, atol=1e-9)


def test_time_literal_values():
    h = _veltrix.SAMHeader(1, 1, 10, 100.0, 0, 1.0)
    np.testing.assert_allclose(h.time(0, 4), [0.0, 40 / 3, 80 / 3, 40.0], rtol=1e-12)
    assert h.time(2, 3).tolist() == [20.0]
    assert h.time(3, 3).shape == (0,)
    full = h.time()
    assert full.shape == (10,) and full[0] == 0.0
    assert full[-1] == pytest.approx(100.0, rel=1e-12)
    np.testing.assert_array_equal(h.time(5, 2), h.time(5, 10))


def test_time_keywords():
    h = _veltrix.SAMHeader(1, 1, 10, 100.0, 5, 1.0)
    np.testing.assert_array_equal(h.time(start=2, end=3), [25.0])
    np.testing.assert_array_equal(h.time(end=4), h.time(0, 4))
    np.testing.assert_array_equal(h.time(start=8), h.time(8, 10))


def test_time_with_zero_samplerate_is_not_finite():
    h = _veltrix.SAMHeader(1, 1, 4, 0.0, 0, 1.0)
    t = h.time()
    assert t.shape == (4,)
    assert not np.isfinite(t).any()


@pytest.mark.parametrize("args", [(0.5,), (None,), (0, "4"), (0, 4.0)])
def test_time_refuses_non_integers(args):
    with pytest.raises(TypeError):
        _veltrix.SAMHeader(1, 1, 10, 100.0, 0, 1.0).time(*args)


def test_time_returns_independent_arrays_that_outlive_the_header():
    h = _veltrix.SAMHeader(1, 1, 10, 100.0, 0, 1.0)
    a, b = h.time(), h.time()
    assert not np.shares_memory(a, b)
    a[0] = -1.0
    assert b[0] == 0.0
    del h
    assert a.tolist()[1:] == b.tolist()[1:]


# --------------------------------------------------------------------------- copy


def test_copy_is_equal_and_independent():
    h = full_header(extra={"a": 1, "l": [1]})
    c = h.copy()
    assert type(c) is _veltrix.SAMHeader and c is not h and c == h
    c.cellid = "other"
    c.samplerate = 1.0
    c.extra = {"b": 2}
    assert h.cellid == FULL["cellid"] and h.samplerate == FULL["samplerate"]
    assert h.extra == {"a": 1, "l": [1]}
    h.mode = "through"
    assert c.mode == FULL["mode"]


# --------------------------------------------------------------------------- equality and hash

FIELD_CHANGES = [
    ("scanspline", 5), ("nlines", 4), ("scanlen", 101), ("samplerate", 50.5), ("tzero", 11),
    ("resolution", 2.25), ("interpolated", False), ("quality", True), ("mode", "through"),
    ("transducer_in", "x"), ("transducer_through", "y"), ("cellid", "cell-8"), ("downsample_factor", 3),
]

EXTRA_DIFFERENCES = [
    ({"a": 1}, {}),
    ({"a": 1}, {"a": 2}),
    ({"a": 1}, {"b": 1}),
    ({"a": 1}, {"a": 1.0}),
    ({"a": 1.0}, {"a": True}),
    ({"a": "1"}, {"a": 1}),
    ({"a": 1}, {"a": 1, "b": 1}),
    ({"a": [1, 2]}, {"a": [2, 1]}),
]


@pytest.mark.parametrize("name, value", FIELD_CHANGES)
def test_field_change_makes_headers_unequal_and_changes_hash(name, value):
    a, b = full_header(), full_header()
    assert a == b
    setattr(b, name, value)
    assert (a == b) is False
    assert (a != b) is True
    assert a.__hash__() != b.__hash__()


@pytest.mark.parametrize("ea, eb", EXTRA_DIFFERENCES)
def test_extra_difference_makes_headers_unequal_and_changes_hash(ea, eb):
    a, b = full_header(extra=ea), full_header(extra=eb)
    assert (a == b) is False
    assert (b == a) is False
    assert a != b
    assert a.__hash__() != b.__hash__()


@pytest.mark.parametrize("ea, eb", [({"a": True}, {"a": 1}), ({"a": False}, {"a": 0})])
def test_bool_and_int_extra_are_unequal_but_hash_equal(ea, eb):
    a, b = full_header(extra=ea), full_header(extra=eb)
    assert (a == b) is False
    assert a.__hash__() == b.__hash__()
    assert hash(a) == hash(b)


@pytest.mark.parametrize(
    "make_a, make_b",
    [
        pytest.param(lambda: full_header(), lambda: full_header(), id="same-arguments"),
        pytest.param(lambda: _veltrix.SAMHeader(), lambda: _veltrix.SAMHeader(0, 0, 0, 0.0, 0, 0.0), id="default"),
        pytest.param(lambda: full_header(extra={"a": 1, "b": 2}), lambda: full_header(extra={"b": 2, "a": 1}),
                     id="extra-insertion-order"),
        pytest.param(lambda: full_header(resolution=-0.0), lambda: full_header(resolution=0.0), id="resolution-zero"),
        pytest.param(lambda: full_header(samplerate=-0.0), lambda: full_header(samplerate=0.0), id="samplerate-zero"),
        pytest.param(lambda: full_header(extra={"a": -0.0}), lambda: full_header(extra={"a": 0.0}), id="extra-zero"),
        pytest.param(lambda: full_header(extra={"l": [3, 1]}), lambda: full_header(extra={"l": "[3,1]"}),
                     id="list-equals-its-text"),
        pytest.param(lambda: full_header(extra={"l": [float("nan")]}), lambda: full_header(extra={"l": "[NaN]"}),
                     id="nan-inside-list-is-text"),
        pytest.param(lambda: full_header(samplerate=50), lambda: full_header(samplerate=50.0), id="int-for-float"),
    ],
)
def test_equal_headers_hash_equal(make_a, make_b):
    a, b = make_a(), make_b()
    assert (a == b) is True
    assert (a != b) is False
    assert a.__hash__() == b.__hash__()
    assert hash(a) == hash(b)
    assert len({a, b}) == 1


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"samplerate": float("nan")}, id="samplerate"),
        pytest.param({"resolution": float("nan")}, id="resolution"),
        pytest.param({"extra": {"x": float("nan")}}, id="extra-double"),
    ],
)
def test_nan_header_is_unequal_to_itself(kwargs):
    h = full_header(**kwargs)
    assert (h == h.copy()) is False
    assert (h == h) is False
    assert h.__eq__(h) is False


@pytest.mark.parametrize("other", [5, "x", [], {}, object(), 1.5])
def test_compare_with_non_header_gives_false(other):
    h = _veltrix.SAMHeader()
    assert h.__eq__(other) is False
    assert (h == other) is False
    assert (h != other) is True


def test_compare_with_none_raises_type_error():
    h = _veltrix.SAMHeader()
    with pytest.raises(TypeError):
        h.__eq__(None)
    with pytest.raises(TypeError):
        h == None  # noqa: E711
    with pytest.raises(TypeError):
        h != None  # noqa: E711


def test_eq_argument_is_positional_only():
    h = _veltrix.SAMHeader()
    assert h.__eq__(_veltrix.SAMHeader()) is True
    with pytest.raises(TypeError):
        h.__eq__(other=_veltrix.SAMHeader())


@pytest.mark.parametrize(
    "kwargs",
    [{}, FULL, dict(FULL, extra={"a": 1, "s": "x", "f": 0.5}), dict(FULL, tzero=-(2**63), scanspline=-1)],
)
def test_hash_is_unsigned_64_bit_int(kwargs):
    v = _veltrix.SAMHeader(**kwargs).__hash__()
    assert type(v) is int
    assert 0 <= v < 2**64


def test_hash_follows_changes_and_copies():
    h = full_header(extra={"a": 1})
    first = h.__hash__()
    assert h.__hash__() == first
    assert h.copy().__hash__() == first
    h.cellid = "cell-8"
    assert h.__hash__() != first
    h.cellid = FULL["cellid"]
    assert h.__hash__() == first


HASH_SCRIPT = """
import _veltrix
h = _veltrix.SAMHeader(4, 3, 100, 50.0, 10, 2.5, True, False, "echo", "t-in", "t-through", "cell-7", 2,
                       {"k": "v", "n": 1, "f": 0.5, "b": True, "l": [1, 2], "u": "\u00e9"})
print(h.__hash__(), _veltrix.SAMHeader().__hash__())
"""


def test_hash_is_stable_across_processes():
    outputs = []
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        run = subprocess.run([sys.executable, "-c", HASH_SCRIPT], capture_output=True, text=True, env=env,
                             check=True)
        outputs.append(run.stdout.strip())
    assert outputs[0] == outputs[1]
    local = _veltrix.SAMHeader(4, 3, 100, 50.0, 10, 2.5, True, False, "echo", "t-in", "t-through", "cell-7", 2,
                      {"k": "v", "n": 1, "f": 0.5, "b": True, "l": [1, 2], "u": "\u00e9"})
    assert outputs[0] == f"{local.__hash__()} {_veltrix.SAMHeader().__hash__()}"
