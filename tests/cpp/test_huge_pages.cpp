// Huge-page advice: the kernel marks exactly the whole 2 MiB pages inside the
// buffer, never memory beside it (that may belong to someone else).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "signal/huge_pages.h"

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;

// The ranges of this process's mappings that the kernel marks for huge pages ("hg").
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised_ranges() {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    std::pair<std::uintptr_t, std::uintptr_t> range{0, 0};
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        const auto dash = first.find('-');
        if (dash != std::string::npos && first.find(':') == std::string::npos) {
            range = {std::stoull(first.substr(0, dash), nullptr, 16), std::stoull(first.substr(dash + 1), nullptr, 16)};
        } else if (first == "VmFlags:" && (" " + line + " ").find(" hg ") != std::string::npos) {
            out.push_back(range);
        }
    }
    return out;
}

}  // namespace

TEST(HugePages, AdviceStaysInsideTheBuffer) {
    // 12 MiB mapped, 2 MiB-aligned from `base`: buffers that start and end
    // inside a huge page, on a boundary, and one too small for advice.
    const std::size_t mapped = 6 * huge_page;
    void* region = mmap(nullptr, mapped + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    const std::uintptr_t base = (reinterpret_cast<std::uintptr_t>(region) + huge_page - 1) & ~(huge_page - 1);
    if (madvise(reinterpret_cast<void*>(base), huge_page, MADV_HUGEPAGE) != 0) {
        munmap(region, mapped + huge_page);
        GTEST_SKIP() << "this kernel takes no huge-page advice";
    }
    madvise(reinterpret_cast<void*>(base), huge_page, MADV_NOHUGEPAGE);
    struct row {
        const char* what;
        std::uintptr_t start, bytes;                 // from base
        std::uintptr_t advised_first, advised_last;  // from base; equal when none
    };
    const std::uintptr_t k = 4096;
    const std::vector<row> table = {
        {"inside pages at both ends", huge_page / 4, 2 * huge_page + huge_page / 2, huge_page, 2 * huge_page},
        {"on page boundaries", 0, 3 * huge_page, 0, 3 * huge_page},
        {"ending one page short of a boundary", huge_page, 3 * huge_page - k, huge_page, 3 * huge_page},
        {"below 4 MiB", huge_page / 2, 2 * huge_page - k, 0, 0},
    };
    for (const row& r : table) {
        madvise(reinterpret_cast<void*>(base), 5 * huge_page, MADV_NOHUGEPAGE);
        veltrix::advise_huge_pages(reinterpret_cast<void*>(base + r.start), r.bytes);
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> inside;
        for (const auto& [first, last] : advised_ranges()) {
            if (first < base + 5 * huge_page && last > base) {
                inside.emplace_back(first - base, last - base);
            }
        }
        if (r.advised_first == r.advised_last) {
            EXPECT_TRUE(inside.empty()) << r.what;
        } else {
            ASSERT_EQ(inside.size(), 1u) << r.what;
            EXPECT_EQ(inside[0].first, r.advised_first) << r.what;
            EXPECT_EQ(inside[0].second, r.advised_last) << r.what;
        }
    }
    munmap(region, mapped + huge_page);
}
