/* The limit of a file operation for bench_codec_limit.py: libdeflate's level-3 zlib compression, or
   inflation, of exactly the chunks the operation writes or reads, on a given number of threads, into
   buffers already touched.

   Usage: deflate_limit compress|inflate THREADS PASSES CHUNKS_FILE
   CHUNKS_FILE: a little-endian u64 count n, then n pairs (u64 input bytes, u64 output bytes: the
   decoded size for inflate, ignored for compress), then the n inputs back to back. Prints the seconds
   of each timed pass, after one untimed pass that touches every buffer and warms the caches. */
#include <errno.h>
#include <omp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <libdeflate.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static void fail(const char* what) {
    fprintf(stderr, "deflate_limit: %s\n", what);
    exit(1);
}

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[1], "compress") != 0 && strcmp(argv[1], "inflate") != 0)) {
        fail("usage: deflate_limit compress|inflate THREADS PASSES CHUNKS_FILE");
    }
    const int compress = strcmp(argv[1], "compress") == 0;
    const int threads = atoi(argv[2]);
    const int passes = atoi(argv[3]);
    FILE* f = fopen(argv[4], "rb");
    if (f == NULL || threads < 1 || passes < 1) {
        fail("bad arguments");
    }
    uint64_t n = 0;
    if (fread(&n, 8, 1, f) != 1) {
        fail("short file");
    }
    uint64_t* sizes = malloc(2 * n * sizeof(uint64_t));
    size_t* in_at = malloc(n * sizeof(size_t));
    size_t* out_at = malloc(n * sizeof(size_t));
    size_t* out_cap = malloc(n * sizeof(size_t));
    if (sizes == NULL || in_at == NULL || out_at == NULL || out_cap == NULL || fread(sizes, 16, n, f) != n) {
        fail("short file");
    }
    size_t in_total = 0, out_total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        in_at[i] = in_total;
        out_at[i] = out_total;
        out_cap[i] = compress ? libdeflate_zlib_compress_bound(NULL, sizes[2 * i]) : sizes[2 * i + 1];
        in_total += sizes[2 * i];
        out_total += out_cap[i];
    }
    unsigned char* in = malloc(in_total + 1);
    unsigned char* out = malloc(out_total + 1);
    if (in == NULL || out == NULL || fread(in, 1, in_total, f) != in_total) {
        fail("short file");
    }
    fclose(f);
    memset(out, 0, out_total);

    struct libdeflate_compressor** compressors = calloc((size_t)threads, sizeof(void*));
    struct libdeflate_decompressor** decompressors = calloc((size_t)threads, sizeof(void*));
    for (int t = 0; t < threads; ++t) {
        compressors[t] = libdeflate_alloc_compressor(3);
        decompressors[t] = libdeflate_alloc_decompressor();
        if (compressors[t] == NULL || decompressors[t] == NULL) {
            fail("out of memory");
        }
    }
    for (int pass = 0; pass <= passes; ++pass) {
        int failed = 0;
        const double start = now();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) reduction(| : failed)
        for (int64_t i = 0; i < (int64_t)n; ++i) {
            const int t = omp_get_thread_num();
            if (compress) {
                failed |= libdeflate_zlib_compress(compressors[t], in + in_at[i], sizes[2 * i], out + out_at[i],
                                                   out_cap[i]) == 0;
            } else {
                failed |= libdeflate_zlib_decompress(decompressors[t], in + in_at[i], sizes[2 * i], out + out_at[i],
                                                     out_cap[i], NULL) != LIBDEFLATE_SUCCESS;
            }
        }
        const double seconds = now() - start;
        if (failed) {
            fail("a chunk failed");
        }
        if (pass > 0) {
            printf("%.6f\n", seconds);
        }
    }
    return 0;
}
