// zlib streams made and undone by libdeflate, whole buffer to whole buffer, one
// compressor or decompressor per thread of the OpenMP runtime.
#include "storage/deflate_codec.h"

#include <algorithm>
#include <new>

#include <libdeflate.h>
#include <omp.h>

namespace veltrix {

namespace {

// Wraps libdeflate to make and undo zlib streams, a whole buffer per call. Each compressor or
// decompressor set holds one libdeflate object per thread, made on the calling thread before a
// parallel loop that codec_threads sizes. Each call picks its object by OpenMP thread number, so
// threads never share one; outside a parallel region that number is 0. The loop must run on no
// more threads than the set was made for.
std::size_t thread_slot() { return static_cast<std::size_t>(omp_get_thread_num()); }

}  // namespace

int codec_threads(std::uint64_t n) {
    // n clamped to [1, team size]: n = 0 still gives one thread, and 100 items on 8 threads give
    // 8.
    return static_cast<int>(std::clamp<std::uint64_t>(n, 1, static_cast<std::uint64_t>(std::max(1, omp_get_max_threads()))));
}

std::uint64_t zlib_stream_bound(std::uint64_t n) {
    // zlib's compressBound formula, e.g. n = 65536 gives 65536 + 16 + 4 + 0 + 13 = 65569.
    const std::uint64_t zlib = n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
    return std::max<std::uint64_t>(zlib, libdeflate_zlib_compress_bound(nullptr, n));
}

void zlib_compressors::release::operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }

// At least one slot, even for a thread count of 0 or less.
zlib_compressors::zlib_compressors(int threads) : per_thread_(static_cast<std::size_t>(std::max(1, threads))) {
    for (auto& c : per_thread_) {
        c.reset(libdeflate_alloc_compressor(deflate_level));
        if (!c) {
            throw std::bad_alloc();
        }
    }
}

std::size_t zlib_compressors::compress(const unsigned char* in, std::size_t n, unsigned char* out,
                                       std::size_t out_size) {
    return libdeflate_zlib_compress(per_thread_[thread_slot()].get(), in, n, out, out_size);
}

void zlib_decompressors::release::operator()(libdeflate_decompressor* d) const noexcept {
    libdeflate_free_decompressor(d);
}

zlib_decompressors::zlib_decompressors(int threads) : per_thread_(static_cast<std::size_t>(std::max(1, threads))) {
    for (auto& d : per_thread_) {
        d.reset(libdeflate_alloc_decompressor());
        if (!d) {
            throw std::bad_alloc();
        }
    }
}

bool zlib_decompressors::inflate(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t out_size,
                                 bool exact, std::size_t& produced) {
    std::size_t used = 0;
    // Preset so that an exact inflate, which leaves it untouched, still reports out_size.
    produced = out_size;
    // A null actual-size pointer makes libdeflate fail any stream that does not fill out_size
    // exactly.
    return libdeflate_zlib_decompress_ex(per_thread_[thread_slot()].get(), in, n, out, out_size, &used,
                                         exact ? nullptr : &produced) == LIBDEFLATE_SUCCESS;
}

}  // namespace veltrix
