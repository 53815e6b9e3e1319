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
    if (std::getenv("KMP_BLOCKTIME") == nullptr) {
        kmp_set_defaults("KMP_BLOCKTIME=1");  // for threads that start OpenMP later
        kmp_set_blocktime(1);                 // for this thread, already known to the runtime
    }
    (void)omp_get_max_threads();  // the runtime's middle initialisation: processors and affinity
}

}  // namespace veltrix
