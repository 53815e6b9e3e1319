// The module _veltrix: its definition, docstring and registration order.
#include "bindings/common.h"
#include "signal/openmp_runtime.h"

namespace {

constexpr const char* module_doc =
    "_veltrix: the native C++ library that is the backend for SAM data processing.";

constexpr const char* preprocessing_doc =
    "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
    "Every function returns a freshly computed float32 array of the same shape as ``data``.";

constexpr const char* utils_doc = "Utility functions for signal analysis.";

constexpr const char* io_doc = "Reading and writing .h5sam / .h5samd files.";

}  // namespace

// Multi-phase initialisation: NB_MODULE builds the definition once and runs
// this body as the module's execution step; an exception here fails the import.
NB_MODULE(_veltrix, m) {
    m.attr("__doc__") = module_doc;
    veltrix::prepare_openmp_runtime();
    // Objects still held at exit (by a daemon thread, or a worker's dataset) are no leak: no warning.
    nanobind::set_leak_warnings(false);

    // Classes and merge_labels come first, in this order: SAMHeader,
    // SAMLabels, merge_labels, SAMScan, SAMDataset.
    veltrix::bind_sam_header(m);
    veltrix::bind_sam_labels(m);
    veltrix::bind_sam_scan(m);
    veltrix::bind_sam_dataset(m);

    // Submodules, created through the interpreter's module registry.
    nanobind::module_ preprocessing = m.def_submodule("preprocessing", preprocessing_doc);
    veltrix::bind_preprocessing(preprocessing);
    nanobind::module_ utils = m.def_submodule("utils", utils_doc);
    veltrix::bind_utils(utils);
    nanobind::module_ io = m.def_submodule("io", io_doc);
    veltrix::bind_io(io);
}
