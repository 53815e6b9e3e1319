// The OpenMP runtime the module links starts a full team in a child forked after a parallel region, and in
// that child's own child: the runtime libgomp would hang there.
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

namespace {

constexpr int team_size = 4;
constexpr std::int64_t terms = 1'000'000;
constexpr std::int64_t expected_sum = terms * (terms - 1) / 2;

struct region_result {
    std::int64_t sum = 0;
    int team = 0;
};

// A region whose threads each add their share of 0 + 1 + ... + (terms - 1).
region_result region() {
    std::int64_t sum = 0;
    int team = 0;
#pragma omp parallel num_threads(team_size) reduction(+ : sum)
    {
#pragma omp single
        team = omp_get_num_threads();
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < terms; ++i) {
            sum += i;
        }
    }
    return {sum, team};
}

// Exit codes of a child: 0 right, 2 a wrong sum, 3 a team of another size, 4 a grandchild that failed.
int check_region() {
    const region_result r = region();
    return r.sum != expected_sum ? 2 : r.team != team_size ? 3 : 0;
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
        if (got == pid || got < 0) {
            return got == pid ? status : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::nullopt;
}

// Runs a region in this process first, so that the runtime's threads exist when the tests fork.
class ForkedChild : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(check_region(), 0); }
};

TEST_F(ForkedChild, RunsAFullTeam) {
    const pid_t pid = fork_child(check_region);
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_for(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the child hung in its first parallel region";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(check_region(), 0);  // the parent's team is untouched
}

TEST_F(ForkedChild, ItsChildRunsAFullTeamToo) {
    const pid_t pid = fork_child([] {
        if (const int own = check_region(); own != 0) {
            return own;
        }
        const pid_t grandchild = fork_child(check_region);
        const std::optional<int> status = wait_for(grandchild, std::chrono::seconds(30));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 4;
    });
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_for(pid, std::chrono::seconds(90));
    ASSERT_TRUE(status) << "the child hung";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
