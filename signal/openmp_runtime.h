// The OpenMP runtime under the module's parallel loops: LLVM's, which starts a
// new team of threads in a forked child (libgomp's child waits forever in its
// first parallel region for the threads that fork did not copy).
#pragma once

namespace veltrix {

// Called once, when the module is loaded, before any team of threads exists.
// Idle threads are to sleep 5 ms after their last work instead of the
// runtime's 200 ms of spinning, which keeps a core per thread busy between
// calls. The calling thread wakes every thread of a loop itself, and waits for
// each at its end, instead of the runtime's tree, in which a thread woken by
// another wakes the next ones: on a virtual machine each wake-up there took a
// millisecond or two, and a loop after a pause up to 1.5 times as long as with
// libgomp (a 6 ms loop 10 ms). Settings the user made (KMP_BLOCKTIME or
// OMP_WAIT_POLICY, KMP_FORKJOIN_BARRIER_PATTERN) stay in force. And the runtime learns the
// machine's processors now, not in the first parallel loop, which would take a
// millisecond longer than with libgomp. No thread is started.
void prepare_openmp_runtime() noexcept;

}  // namespace veltrix
