// The second-order section, the form in which the IIR filters run.
#pragma once

namespace veltrix {

// b0 + b1 z^-1 + b2 z^-2 over a0 + a1 z^-1 + a2 z^-2.
struct sos_section {
    double b0, b1, b2;
    double a0, a1, a2;
};

}  // namespace veltrix
