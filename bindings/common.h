// Shared declarations of the binding layer: one registration function per
// bound class or submodule, called by module.cpp in registration order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nanobind/nanobind.h>

#include "bindings/array_export.h"
#include "model/sam_header.h"
#include "model/sam_labels.h"
#include "model/sam_scan.h"

namespace veltrix {

void bind_sam_header(nb::module_& m);  // sam_header_binding.cpp
void bind_sam_labels(nb::module_& m);  // sam_labels_binding.cpp, with merge_labels
void bind_sam_scan(nb::module_& m);    // sam_scan_binding.cpp
// Called by bind_sam_scan in registration order: time, then (after samplespacing)
// the other operations (sam_scan_operations.cpp), then the spectra (sam_scan_spectra.cpp).
void bind_sam_scan_time(nb::class_<sam_scan>& cls);
void bind_sam_scan_operations(nb::class_<sam_scan>& cls);
void bind_sam_scan_spectra(nb::class_<sam_scan>& cls);
void bind_sam_dataset(nb::module_& m); // sam_dataset_binding.cpp
void bind_preprocessing(nb::module_& preprocessing);  // preprocessing_module.cpp
void bind_utils(nb::module_& utils);   // utils_module.cpp
void bind_io(nb::module_& io);         // io_module.cpp

// SAMHeader helpers (sam_header_binding.cpp).
extra_map extra_from_dict(nb::handle value);
nb::str json_dumps_compact(nb::handle value);
nb::dict header_to_json(const sam_header& h);
nb::str header_json_str(const sam_header& h);

// SAMLabels helpers (sam_labels_binding.cpp), shared with the classes that hold labels.
sam_labels::relabel_mapping relabel_mapping_from(const nb::dict& mapping);
nb::object labels_view(nb::handle self, sam_labels& labels);
// Class counts as a dict in the byte order of the names.
nb::dict distribution_dict(const std::map<std::string, std::uint64_t>& counts);
// Installs the result of an in-place label operation: views of the labels
// buffer keep it when, and only when, some label value changes.
void adopt_labels(sam_labels& s, sam_labels next);

}  // namespace veltrix
