// Overflow checks, fills and view copies of array2d and array3d.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "signal/arrays.h"

using veltrix::array2d;
using veltrix::array3d;

namespace {

// 2^k as a 64-bit value; k must stay below 64, since shifting by 64 or more is undefined.
constexpr std::uint64_t two_pow(int k) { return std::uint64_t{1} << k; }

// Returns the message of a std::overflow_error thrown by f, or "no overflow_error" when f returns
// normally; any other exception passes through to the test.
template <typename F>
std::string overflow_message(F f) {
    try {
        f();
    } catch (const std::overflow_error& e) {
        return e.what();
    }
    return "no overflow_error";
}

}  // namespace

// 2^32 * 2^32 is 2^64, which wraps to 0 in a 64-bit size_t, so a plain multiply would ask for an
// empty buffer. The fill-value constructor must refuse max * 2 with the same message.
TEST(Array2d, OverflowingSizeThrowsBeforeAllocating) {
    EXPECT_EQ(overflow_message([] { array2d<std::int8_t>(two_pow(32), two_pow(32)); }),
              "array2d: rows*cols overflows size_t");
    EXPECT_EQ(overflow_message([] { array2d<float>(std::numeric_limits<std::uint64_t>::max(), 2, 0.0f); }),
              "array2d: rows*cols overflows size_t");
}

// A product with a zero factor is 0 however large the other extent is, so this must not throw, and
// nothing is allocated.
TEST(Array2d, ZeroRowsNeverOverflow) {
    array2d<float> m(0, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(m.storage.empty());
    EXPECT_EQ(m.data(), nullptr);
}

// The constructors with and without a fill value both give 6 elements. An owning array has no
// external pointer, and an empty default array's data() is null.
TEST(Array2d, ZeroAndValueFill) {
    array2d<float> zeros(2, 3);
    array2d<float> valued(2, 3, 0.0f);
    array2d<float> sevens(2, 3, 7.0f);
    ASSERT_EQ(zeros.storage.size(), 6u);
    ASSERT_EQ(valued.storage.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(zeros.data()[i], 0.0f);
        EXPECT_EQ(valued.data()[i], 0.0f);
        EXPECT_EQ(sevens.data()[i], 7.0f);
    }
    EXPECT_EQ(zeros.external, nullptr);
    EXPECT_EQ(array2d<std::int8_t>().data(), nullptr);
}

// Element (row 2, col 1) of a 3x4 view is at 2*4+1 = 9 and holds 9.0. A copy or move keeps
// pointing at the caller's buffer, so a write through the copy shows in the view.
TEST(Array2d, ViewReadsCallerBufferAndCopiesShareIt) {
    float buffer[12];
    for (int i = 0; i < 12; ++i) buffer[i] = static_cast<float>(i);
    array2d<float> view = array2d<float>::view(buffer, 3, 4);
    EXPECT_TRUE(view.storage.empty());
    EXPECT_EQ(view.data()[2 * view.cols + 1], 9.0f);

    array2d<float> copy = view;
    EXPECT_EQ(copy.data(), buffer);
    copy.data()[5] = -1.0f;
    EXPECT_EQ(view.data()[5], -1.0f);

    array2d<float> moved = std::move(copy);
    EXPECT_EQ(moved.data(), buffer);
}

// An array that owns its storage is copied element by element, so the two arrays do not alias.
TEST(Array2d, OwningCopyIsDeep) {
    array2d<std::int8_t> a(2, 2);
    a.data()[0] = 5;
    array2d<std::int8_t> b = a;
    b.data()[0] = 6;
    EXPECT_EQ(a.data()[0], 5);
    EXPECT_NE(a.data(), b.data());
}

// Any zero extent gives 0 before the others are multiplied, even 2^63 * 2^63. 2^32 * 2^32 * 1 and
// 2^32 * 2^31 * 2 both reach 2^64 and throw. 2^32 * 2^31 * 1 is 2^63, which still fits.
TEST(Array3d, ElementCount) {
    struct Case { std::uint64_t a, b, c; const char* expected; };
    const Case cases[] = {
        {0, two_pow(63), two_pow(63), "0"},
        {two_pow(63), 0, two_pow(63), "0"},
        {two_pow(63), two_pow(63), 0, "0"},
        {2, 3, 4, "24"},
        {two_pow(32), two_pow(32), 1, "array3d overflow"},
        {two_pow(32), two_pow(31), 2, "array3d overflow"},
        {two_pow(32), two_pow(31), 1, "9223372036854775808"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = std::to_string(array3d<float>::element_count(c.a, c.b, c.c));
        } catch (const std::overflow_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.a << " " << c.b << " " << c.c;
    }
}

// C order puts (i, j, k) at (i*extent1 + j)*extent2 + k, so (1, 2, 3) is (1*3 + 2)*4 + 3 = 23, the
// last of 24 elements.
TEST(Array3d, CLayout) {
    array3d<int> cube;
    cube.extent0 = 2;
    cube.extent1 = 3;
    cube.extent2 = 4;
    cube.storage.assign(array3d<int>::element_count(2, 3, 4), 0);
    cube.storage[(1 * cube.extent1 + 2) * cube.extent2 + 3] = 1;
    EXPECT_EQ(cube.storage.back(), 1);
}
