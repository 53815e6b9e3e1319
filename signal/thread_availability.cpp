// Whether the module's parallel loops may start threads in this process.
#include "signal/thread_availability.h"

#include <atomic>

#include <pthread.h>

namespace veltrix {

namespace {

// Set in the child by the fork handler, which may only make async-signal-safe
// calls: a lock-free atomic store is one.
std::atomic<bool> forked_child{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any parallel loop can run.
const int fork_handler_registered = pthread_atfork(nullptr, nullptr, mark_forked_child);

}  // namespace

bool threads_available() noexcept {
    (void)fork_handler_registered;
    return !forked_child.load(std::memory_order_relaxed);
}

}  // namespace veltrix
