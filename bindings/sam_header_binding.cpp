// SAMHeader: the Python form of sam_header, with extra as a dict and JSON text.
#include "bindings/common.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "model/sam_header.h"

namespace veltrix {

namespace {

constexpr const char* class_doc = R"(Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.

Attributes
----------
scanspline : int
    Scans per line (number of grid columns).
nlines : int
    Number of scan lines (grid rows).
scanlen : int
    Samples per A-scan.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time of the first sample in ns.
resolution : float
    Lateral resolution in um per pixel.
interpolated : bool
    Whether the acquisition was interpolated.
quality : bool
    True for high, False for low acquisition quality.
mode : str
    Scan mode: 'echo', 'through' or an empty string.
transducer_in : str
    Input transducer.
transducer_through : str
    Through transducer.
cellid : str
    Identifier of the scanned cell.
downsample_factor : int
    Factor by which the samples were downsampled in time.
extra : dict
    Additional metadata as key-value pairs.)";

constexpr const char* init_doc = R"(Create a SAM header.

Parameters
----------
scanspline : int
    Scans per line (grid columns).
nlines : int
    Number of lines (grid rows).
scanlen : int
    Samples per A-scan.
samplerate : float
    Sampling rate in MHz.
tzero : int
    Time origin in ns.
resolution : float
    Lateral resolution in um per pixel.
interpolated : bool, optional
    Whether the acquisition was interpolated (default False).
quality : bool, optional
    Quality flag of the acquisition (default True).
mode : str, optional
    Acquisition mode: 'echo', 'through' or empty.
transducer_in : str, optional
    Input transducer.
transducer_through : str, optional
    Through transducer.
cellid : str, optional
    Cell identifier.
downsample_factor : int, optional
    Downsampling factor applied to the acquisition (default 1).
extra : dict or None, optional
    Additional metadata: int, float, bool, str, or list/dict (kept as JSON text).)";

constexpr const char* time_doc = R"(Time axis in ns for samples ``start``..``end``.

Parameters
----------
start : int, optional
    First sample index (default 0).
end : int, optional
    Last sample index; a value below ``start`` (the default -1) selects ``scanlen``.

Returns
-------
numpy.ndarray
    ``end - start`` float64 times in ns, evenly spaced from the time of sample
    ``start`` to the time of sample ``end`` inclusive.)";

// Text from the header as a Python str; bytes that are not UTF-8 (possible
// only in files written elsewhere) become U+FFFD rather than an error.
nb::str text(const std::string& s) {
    // Decodes with the "replace" error handler, so a call fails only when Python itself cannot
    // build the string, for example when memory runs out; the failure is rethrown as the pending
    // Python error.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) {
        nb::raise_python_error();
    }
    // PyUnicode_DecodeUTF8 returns a new reference, so steal takes ownership without adding
    // another reference.
    return nb::steal<nb::str>(o);
}

// Converts one extra value by its variant index: 0 is int64, 1 is double, 2 is bool, and any other
// index is read as std::string. When parse_json is set, only strings that start with '[' or '{'
// are tried as JSON. For example, "[1,2]" comes back as the list [1, 2], while "abc" or "" stay
// text.
nb::object header_value_object(const header_value& v, bool parse_json) {
    switch (v.index()) {
        case 0: return nb::int_(std::get<std::int64_t>(v));
        case 1: return nb::float_(std::get<double>(v));
        case 2: return nb::bool_(std::get<bool>(v));
        default: break;
    }
    const std::string& s = std::get<std::string>(v);
    // Because this check looks only at the first character, a plain string such as "[x" is tried,
    // fails, and is returned as text. A str value stored as "{}" is read back as an empty dict.
    if (parse_json && !s.empty() && (s.front() == '[' || s.front() == '{')) {
        try {
            // The json module is imported on each call. A decode failure raises a Python
            // exception, which the catch below turns into a text result.
            return nb::module_::import_("json").attr("loads")(text(s));
        } catch (nb::python_error&) {
            // Not JSON after all: the plain text is the value.
        }
    }
    return text(s);
}

// Builds the dict seen by the Python extra property, with JSON text expanded back into lists and
// dicts. This mirrors extra_from_dict, which stores lists and dicts as compact JSON text.
nb::dict extra_dict(const sam_header& h) {
    nb::dict out;
    for (const auto& [key, value] : h.extra) {
        out[text(key)] = header_value_object(value, true);
    }
    return out;
}

// A value of a header field given from Python, or the failed-conversion error.
// With conversion, so that int and str subclasses are taken as their base type.
template <typename T>
T convert_or_fail(nb::handle h) {
    T value{};
    // The third argument turns implicit conversion on. A value that does not fit, such as an int
    // beyond the int64 range, makes try_cast return false, which is reported as a cast error.
    if (!nb::try_cast<T>(h, value, true)) {
        throw nb::cast_error();
    }
    return value;
}

}  // namespace

// sort_keys together with the ',' and ':' separators gives text that depends only on the content.
// For example, {"b": 1, "a": [1, 2]} becomes {"a":[1,2],"b":1}, so equal dicts always produce
// equal strings.
nb::str json_dumps_compact(nb::handle value) {
    nb::object json = nb::module_::import_("json");
    return nb::str(json.attr("dumps")(value, nb::arg("sort_keys") = true,
                                      nb::arg("separators") = nb::make_tuple(",", ":")));
}

// Converts a Python dict into extra_map. None gives an empty map. Anything that is not a dict, and
// any key that is not a str, raises a cast error.
extra_map extra_from_dict(nb::handle value) {
    extra_map out;
    if (value.is_none()) {
        return out;
    }
    if (!nb::isinstance<nb::dict>(value)) {
        throw nb::cast_error();
    }
    for (auto [key, item] : nb::borrow<nb::dict>(value)) {
        if (!nb::isinstance<nb::str>(key)) {
            throw nb::cast_error();
        }
        std::string name = convert_or_fail<std::string>(key);
        header_value converted;
        // The exact bool type is tested before PyLong_Check, because bool is a subclass of int and
        // would otherwise be stored as 0 or 1 instead of a bool.
        if (Py_TYPE(item.ptr()) == &PyBool_Type) {
            converted = item.ptr() == Py_True;
        } else if (PyLong_Check(item.ptr())) {
            converted = convert_or_fail<std::int64_t>(item);
        } else if (PyFloat_Check(item.ptr())) {
            converted = PyFloat_AsDouble(item.ptr());
        } else if (nb::isinstance<nb::str>(item)) {
            converted = convert_or_fail<std::string>(item);
        } else if (PyList_Check(item.ptr()) || PyDict_Check(item.ptr())) {
            converted = convert_or_fail<std::string>(json_dumps_compact(item));
        } else {
            throw std::invalid_argument("cannot convert value to JSON");
        }
        out[std::move(name)] = std::move(converted);
    }
    return out;
}

// Extra entries are written after the fixed fields. An extra key equal to a field name, such as
// "mode", therefore replaces that field's value in the result.
nb::dict header_to_json(const sam_header& h) {
    nb::dict d;
    d["scanspline"] = h.scanspline;
    d["nlines"] = h.nlines;
    d["interpolated"] = h.interpolated;
    d["scanlen"] = h.scanlen;
    d["samplerate"] = h.samplerate;
    d["tzero"] = h.tzero;
    d["quality"] = h.quality;
    d["resolution"] = h.resolution;
    d["mode"] = text(h.mode);
    d["transducer_in"] = text(h.transducer_in);
    d["transducer_through"] = text(h.transducer_through);
    d["cellid"] = text(h.cellid);
    d["downsample_factor"] = h.downsample_factor;
    for (const auto& [key, value] : h.extra) {
        // With parse_json false, a list or dict that was stored as JSON text appears here as a
        // string, and json_dumps_compact then encodes it as a quoted string.
        d[text(key)] = header_value_object(value, false);  // string values stay text
    }
    return d;
}

nb::str header_json_str(const sam_header& h) { return json_dumps_compact(header_to_json(h)); }

void bind_sam_header(nb::module_& m) {
    // Builds a getter and setter pair for one std::string member through a member pointer. Reads
    // go through text(), so bytes that are not UTF-8 come back as U+FFFD; writes store the Python
    // str as given.
    auto string_prop = [](std::string sam_header::*field) {
        return std::make_pair([field](const sam_header& h) { return text(h.*field); },
                              [field](sam_header& h, std::string v) { h.*field = std::move(v); });
    };
    const auto mode = string_prop(&sam_header::mode);
    const auto transducer_in = string_prop(&sam_header::transducer_in);
    const auto transducer_through = string_prop(&sam_header::transducer_through);
    const auto cellid = string_prop(&sam_header::cellid);

    nb::class_<sam_header>(m, "SAMHeader", class_doc)
        .def(nb::init<>())
        .def("__init__",
             [](sam_header* self, std::int64_t scanspline, std::int64_t nlines, std::int64_t scanlen,
                double samplerate, std::int64_t tzero, double resolution, bool interpolated,
                bool quality, std::string mode, std::string transducer_in,
                std::string transducer_through, std::string cellid, std::int64_t downsample_factor,
                nb::object extra) {
                 // If conversion raises, self is never constructed and nanobind discards the
                 // instance. No partly built header is left behind.
                 extra_map converted = extra_from_dict(extra);  // before construction: may throw
                 // Placement new builds the header in the storage nanobind provides for self. The
                 // strings and map are moved in rather than copied.
                 new (self) sam_header(scanspline, nlines, scanlen, samplerate, tzero, resolution,
                                       interpolated, quality, std::move(mode),
                                       std::move(transducer_in), std::move(transducer_through),
                                       std::move(cellid), downsample_factor, std::move(converted));
             },
             nb::arg("scanspline"), nb::arg("nlines"), nb::arg("scanlen"), nb::arg("samplerate"),
             nb::arg("tzero"), nb::arg("resolution"), nb::arg("interpolated") = false,
             nb::arg("quality") = true, nb::arg("mode") = "", nb::arg("transducer_in") = "",
             nb::arg("transducer_through") = "", nb::arg("cellid") = "",
             nb::arg("downsample_factor") = 1, nb::arg("extra").none() = nb::none(), init_doc)
        .def_rw("scanspline", &sam_header::scanspline, "Scans per line (grid columns).")
        .def_rw("nlines", &sam_header::nlines, "Number of lines (grid rows).")
        .def_rw("interpolated", &sam_header::interpolated, "Whether the acquisition was interpolated.")
        .def_rw("scanlen", &sam_header::scanlen, "Samples per A-scan.")
        .def_rw("samplerate", &sam_header::samplerate, "Sampling rate in MHz.")
        .def_rw("tzero", &sam_header::tzero, "Time origin in ns.")
        .def_rw("quality", &sam_header::quality, "Quality flag of the acquisition.")
        .def_rw("resolution", &sam_header::resolution, "Lateral resolution in um per pixel.")
        .def_prop_rw("mode", mode.first, mode.second, "Acquisition mode.")
        .def_prop_rw("transducer_in", transducer_in.first, transducer_in.second, "Input transducer.")
        .def_prop_rw("transducer_through", transducer_through.first, transducer_through.second,
                     "Through transducer.")
        .def_prop_rw("cellid", cellid.first, cellid.second, "Cell identifier.")
        .def_rw("downsample_factor", &sam_header::downsample_factor,
                "Downsampling factor applied to the acquisition.")
        .def_prop_rw(
            "extra", [](const sam_header& h) { return extra_dict(h); },
            [](sam_header& h, nb::object value) { h.extra = extra_from_dict(value); },
            nb::for_setter(nb::arg("value").none()), "Additional metadata as a dict.")
        .def("to_json", &header_to_json, nb::sig("def to_json(self) -> dict[str, object]"),
             "Serialize the header to a JSON-compatible dict.")
        .def("json_str", &header_json_str, "Serialize the header to a JSON string.")
        .def("time",
             [](const sam_header& h, std::int64_t start, std::int64_t end) {
                 std::vector<double> t = sample_time_axis(h, start, end);
                 return to_numpy(t);
             },
             nb::arg("start") = 0, nb::arg("end") = -1,
             nb::sig("def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]"),
             time_doc)
        .def("copy", [](const sam_header& h) { return sam_header(h); }, "Return a copy of the header.")
        .def("__str__", &header_json_str, "JSON string representation of the header.")
        .def("__hash__", &sam_header::hash, "Stable hash of the header.")
        .def("__eq__",
             [](const sam_header& self, nb::handle other) {
                 sam_header* o = nullptr;
                 // Conversion is off, so only real SAMHeader instances match. The nullptr check
                 // rejects None, which can cast to a null pointer. Any other object compares
                 // unequal, and no error is raised.
                 return nb::try_cast<sam_header*>(other, o, false) && o != nullptr && self == *o;
             },
             "Compare two headers for equality.");
}

}  // namespace veltrix
