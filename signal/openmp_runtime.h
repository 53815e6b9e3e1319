// The OpenMP runtime under the module's parallel loops: LLVM's, which starts a
// new team of threads in a forked child (libgomp's child waits forever in its
// first parallel region for the threads that fork did not copy).
#pragma once

namespace veltrix {

// Called once, when the module is loaded. Idle worker threads are to sleep
// 1 ms after a parallel region instead of the runtime's 200 ms of spinning,
// which keeps a core per thread busy between calls (a KMP_BLOCKTIME the user
// set stays in force); and the runtime learns the machine's processors now,
// not in the first parallel loop, which would take a millisecond longer than
// with libgomp. No thread is started.
void prepare_openmp_runtime() noexcept;

}  // namespace veltrix
