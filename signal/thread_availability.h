// Whether the module's parallel loops may start threads in this process.
#pragma once

namespace veltrix {

// False in a child process forked from one that loaded the module: libgomp
// keeps the parent's thread pool in its state after fork, and the first
// parallel region there waits forever for threads that fork did not copy.
// Every parallel loop of the module has this in its `if` clause, so that in
// such a child it runs on the calling thread alone, with the same results.
bool threads_available() noexcept;

}  // namespace veltrix
