// The OpenMP runtime under the module's parallel loops: LLVM's, which starts a
// new team of threads in a forked child (libgomp's child waits forever in its
// first parallel region for the threads that fork did not copy).
#pragma once

namespace veltrix {

// Idle worker threads sleep 1 ms after a parallel region instead of the
// runtime's 200 ms of spinning, which keeps a core per thread busy between
// calls; a KMP_BLOCKTIME the user set stays in force. Called once, when the
// module is loaded.
void let_idle_threads_sleep() noexcept;

}  // namespace veltrix
