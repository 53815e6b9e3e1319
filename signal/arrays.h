// The matrix types of the system: array2d (row-major, owning or view) and array3d.
#pragma once

#include "signal/array2d.h"
#include "signal/array3d.h"
