// Savitzky-Golay ("interp" edges) and mirrored median filters of float signal matrices.
#pragma once

#include <cstdint>
#include <vector>

#include "signal/arrays.h"

namespace veltrix {

// An orthonormal basis of the polynomials of degree <= polyorder over the w
// equally spaced window positions: (polyorder + 1) rows of w values, row k the
// k-th basis polynomial at the positions. The least-squares fit of a window x is
// Q^T (Q x). std::runtime_error "solve_linear: singular system" when polyorder >= w
// (w points do not determine a polynomial of that degree).
std::vector<double> savgol_polynomial_basis(std::uint64_t w, std::uint64_t polyorder);

// Every row smoothed by the least-squares polynomial of order `polyorder` over a
// sliding window of `window_length` samples; the first and last window_length / 2
// outputs come from the polynomials fitted to the first and the last window.
// Errors in this order (std::invalid_argument unless noted): "preprocessing:
// empty signal rows"; "If mode is 'interp', window_length must be less than or
// equal to the size of x."; "polyorder must be less than window_length."; the
// basis's std::runtime_error "solve_linear: singular system", which the order
// check leaves for no valid call.
array2d<float> savgol(const array2d<float>& x, std::uint64_t window_length, std::uint64_t polyorder);

// Every output the value of rank kernel_size / 2 among the kernel_size samples
// centred on it, indices reflected at the row ends without repeating the edge
// sample (index -1 reads sample 1); a kernel longer than 2 * len - 1 reflects again
// until the index falls inside. Errors: std::invalid_argument "kernel_size must
// be odd" (0 included), then "preprocessing: empty signal rows".
array2d<float> medfilt(const array2d<float>& x, std::uint64_t kernel_size);

}  // namespace veltrix
