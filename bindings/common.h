// Shared declarations of the binding layer: one registration function per
// bound class or submodule, called by module.cpp in registration order.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/array_export.h"

namespace veltrix {

}  // namespace veltrix
