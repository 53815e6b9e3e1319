// The OpenMP runtime under the module's parallel loops: LLVM's, which starts a
// new team of threads in a forked child.
#include "signal/openmp_runtime.h"

#include <cstdlib>

#include <omp.h>

// LLVM's runtime extensions, declared in its own omp.h, not in g++'s.
extern "C" {
void kmp_set_defaults(const char* settings);
void kmp_set_blocktime(int milliseconds);
}

namespace veltrix {

void prepare_openmp_runtime() noexcept {
    // The standard wait policy sets the block time as well (passive: 0, active:
    // the runtime's own spin): either setting of the user's stays in force.
    if (std::getenv("KMP_BLOCKTIME") == nullptr && std::getenv("OMP_WAIT_POLICY") == nullptr) {
        kmp_set_defaults("KMP_BLOCKTIME=5");  // for threads that start OpenMP later
        kmp_set_blocktime(5);                 // for this thread, already known to the runtime
    }
    if (std::getenv("KMP_FORKJOIN_BARRIER_PATTERN") == nullptr) {
        kmp_set_defaults("KMP_FORKJOIN_BARRIER_PATTERN=linear,linear");  // before the first team
    }
    (void)omp_get_max_threads();  // the runtime's middle initialisation: processors and affinity
}

}  // namespace veltrix
