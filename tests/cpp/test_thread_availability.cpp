// A child forked after an OpenMP region hangs in its own first region unless threads_available() guards it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include <omp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "signal/thread_availability.h"

using veltrix::threads_available;

namespace {

constexpr int team_size = 4;
constexpr std::int64_t terms = 1'000'000;
constexpr std::int64_t expected_sum = terms * (terms - 1) / 2;

struct region_result {
    std::int64_t sum = 0;
    int team = 0;
};

// The body of a region: each thread adds its share of 0 + 1 + ... + (terms - 1).
void add_share(std::int64_t& sum, int& team) {
#pragma omp single
    team = omp_get_num_threads();
#pragma omp for schedule(static)
    for (std::int64_t i = 0; i < terms; ++i) {
        sum += i;
    }
}

region_result plain_region() {
    std::int64_t sum = 0;
    int team = 0;
#pragma omp parallel num_threads(team_size) reduction(+ : sum)
    add_share(sum, team);
    return {sum, team};
}

region_result guarded_region() {
    std::int64_t sum = 0;
    int team = 0;
#pragma omp parallel num_threads(team_size) reduction(+ : sum) if (threads_available())
    add_share(sum, team);
    return {sum, team};
}

// Forks a child that runs `body` and exits with its value.
pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return pid;
}

// The child's wait status once it has exited, or nothing if it is still running after `timeout`.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        if (got < 0) {
            ADD_FAILURE() << "waitpid failed";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// Runs a region in this process first, so that libgomp's thread pool exists when the tests fork.
class ForkedChild : public ::testing::Test {
protected:
    void SetUp() override {
        const region_result parent = plain_region();
        ASSERT_EQ(parent.sum, expected_sum);
        if (parent.team < 2) {
            GTEST_SKIP() << "OpenMP gave the parent a team of one: no thread pool to inherit";
        }
        ASSERT_TRUE(threads_available());
    }
};

TEST_F(ForkedChild, PlainRegionHangs) {
    const pid_t pid = fork_child([] { return plain_region().sum == expected_sum ? 0 : 1; });
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_for(pid, std::chrono::seconds(2));
    if (status) {
        ADD_FAILURE() << "the child finished (wait status " << *status
                      << "): libgomp no longer hangs after fork, and the guard may be unneeded";
    } else {
        kill_and_reap(pid);
    }
}

TEST_F(ForkedChild, GuardedRegionRunsOnTheCallingThread) {
    // Exit codes: 0 right, 1 threads still reported available, 2 wrong sum, 3 a team of more than one.
    const pid_t pid = fork_child([] {
        if (threads_available()) {
            return 1;
        }
        const region_result r = guarded_region();
        return r.sum != expected_sum ? 2 : r.team != 1 ? 3 : 0;
    });
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_for(pid, std::chrono::seconds(60));
    if (!status) {
        kill_and_reap(pid);
        FAIL() << "the child hung in its guarded region";
    }
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(threads_available());  // the parent's flag is untouched
    EXPECT_EQ(guarded_region().team, team_size);
}

}  // namespace
