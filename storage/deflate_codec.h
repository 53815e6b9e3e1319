// zlib streams made and undone by libdeflate, whole buffer to whole buffer, one
// compressor or decompressor per thread of the OpenMP runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace veltrix {

// The deflate level of every compressed dataset of both formats.
constexpr int deflate_level = 3;

// The largest zlib stream of n bytes that zlib or libdeflate make (zlib's
// compressBound, or libdeflate's bound when larger), as the size of a buffer for one.
std::uint64_t zlib_stream_bound(std::uint64_t n);

// The threads a parallel loop over n items runs on: at most one per item, at
// most the OpenMP runtime's team. Its compressors or decompressors are made for
// that many threads, and the loop asks for no more (num_threads).
int codec_threads(std::uint64_t n);

// One compressor at deflate_level for each of `threads` threads, made on the
// calling thread before a parallel loop on at most that many (std::bad_alloc
// when one cannot be made).
class zlib_compressors {
public:
    explicit zlib_compressors(int threads);
    // A zlib stream of the n bytes at `in` in out, which holds zlib_stream_bound(n)
    // bytes, with the calling thread's compressor; returns its size.
    std::size_t compress(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t out_size);

private:
    struct release {
        void operator()(libdeflate_compressor* c) const noexcept;
    };
    std::vector<std::unique_ptr<libdeflate_compressor, release>> per_thread_;
};

// One decompressor for each of `threads` threads, made as the compressors are.
class zlib_decompressors {
public:
    explicit zlib_decompressors(int threads);
    // Inflates the zlib stream at the start of in[0, n) (bytes after it are
    // ignored) into out: with `exact`, it must decode to exactly out_size bytes;
    // otherwise to at most out_size, stored in `produced`. Nothing is written
    // past out_size. False for anything else.
    bool inflate(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t out_size, bool exact,
                 std::size_t& produced);

private:
    struct release {
        void operator()(libdeflate_decompressor* d) const noexcept;
    };
    std::vector<std::unique_ptr<libdeflate_decompressor, release>> per_thread_;
};

}  // namespace veltrix
