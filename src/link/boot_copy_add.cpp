// The frame's copy-and-sum for each processor: one body, compiled for the vector width of each
// processor family, and the one this processor runs fastest. The processor's features come from
// the system, so this is the one file of the link's frames that needs the platform.
#include "boot_copy_add.h"

#include <string.h>

#include "system.h"

// Copies `count` bytes and adds them up modulo 256 in one pass, in byte lanes that each add
// modulo 256: their total modulo 256 is the sum of the bytes they were given. Each block is loaded
// into a register once, stored from there and added to the sums, so that the frame costs about one
// plain copy whatever the C library's copy would do with these two buffers (one library copies
// 4 KiB with a string instruction that stalls when source and destination sit at nearly the same
// offset within a page) and wherever the caller's buffers lie. Four vectors per turn, their loads
// ahead of their stores, and two sums, so that no addition waits for the one before. (The memcpy
// calls of one vector's width are that vector's load or store, not calls into the C library.)
// Written once for every vector width, and inlined into each caller so that it is compiled for
// that caller's instructions.
template <typename byte_lanes>
static inline __attribute__((always_inline)) uint8_t copy_add(uint8_t *to, const uint8_t *from,
                                                              size_t count)
{
    const size_t width = sizeof(byte_lanes);
    byte_lanes sum0 = {0}, sum1 = {0};
    size_t i = 0;
    for (; i + 4 * width <= count; i += 4 * width) {
        byte_lanes v0, v1, v2, v3;
        memcpy(&v0, from + i, width);
        memcpy(&v1, from + i + width, width);
        memcpy(&v2, from + i + 2 * width, width);
        memcpy(&v3, from + i + 3 * width, width);
        memcpy(to + i, &v0, width);
        memcpy(to + i + width, &v1, width);
        memcpy(to + i + 2 * width, &v2, width);
        memcpy(to + i + 3 * width, &v3, width);
        sum0 += v0 + v1;
        sum1 += v2 + v3;
    }
    for (; i + width <= count; i += width) {
        byte_lanes v;
        memcpy(&v, from + i, width);
        memcpy(to + i, &v, width);
        sum0 += v;
    }
    byte_lanes lanes = sum0 + sum1;
    uint8_t sum = 0;
    for (size_t lane = 0; lane < width; lane++)
        sum = (uint8_t)(sum + lanes[lane]);
    for (; i < count; i++) {
        to[i] = from[i];
        sum = (uint8_t)(sum + from[i]);
    }
    return sum;
}

typedef uint8_t lanes_16 __attribute__((vector_size(16)));

#if defined(__x86_64__)
// Every x86-64 processor has 16-byte vectors (SSE2); most in use today also have 32-byte ones
// (AVX2), which halve the work again.
typedef uint8_t lanes_32 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) static uint8_t copy_add_avx2(uint8_t *to, const uint8_t *from,
                                                             size_t count)
{
    return copy_add<lanes_32>(to, from, count);
}

static uint8_t copy_add_sse2(uint8_t *to, const uint8_t *from, size_t count)
{
    return copy_add<lanes_16>(to, from, count);
}

size_t boot_copy_add_variants(struct boot_copy_add *variants)
{
    size_t n = 0;
    if (system_cpu_features() & SYSTEM_CPU_AVX2)
        variants[n++] = {"avx2", copy_add_avx2};
    variants[n++] = {"sse2", copy_add_sse2};
    return n;
}

boot_copy_add_fn boot_copy_add_fastest(void)
{
    return (system_cpu_features() & SYSTEM_CPU_AVX2) ? copy_add_avx2 : copy_add_sse2;
}

#elif defined(__aarch64__)
// Every 64-bit ARM processor has NEON's 16-byte vectors.
static uint8_t copy_add_neon(uint8_t *to, const uint8_t *from, size_t count)
{
    return copy_add<lanes_16>(to, from, count);
}

size_t boot_copy_add_variants(struct boot_copy_add *variants)
{
    variants[0] = {"neon", copy_add_neon};
    return 1;
}

boot_copy_add_fn boot_copy_add_fastest(void)
{
    return copy_add_neon;
}

#elif defined(__arm__) && !defined(__ARM_NEON) && !defined(__SOFTFP__)
// 32-bit ARM systems are built for processors that may lack NEON (Debian's armhf assumes VFPv3
// only): the NEON variant is compiled for it alone and taken when the system reports it.

__attribute__((target("fpu=neon"))) static uint8_t copy_add_neon(uint8_t *to, const uint8_t *from,
                                                                 size_t count)
{
    return copy_add<lanes_16>(to, from, count);
}

static uint8_t copy_add_portable(uint8_t *to, const uint8_t *from, size_t count)
{
    return copy_add<lanes_16>(to, from, count);
}

static bool has_neon()
{
    return (system_cpu_features() & SYSTEM_CPU_NEON) != 0;
}

size_t boot_copy_add_variants(struct boot_copy_add *variants)
{
    size_t n = 0;
    if (has_neon())
        variants[n++] = {"neon", copy_add_neon};
    variants[n++] = {"portable", copy_add_portable};
    return n;
}

boot_copy_add_fn boot_copy_add_fastest(void)
{
    return has_neon() ? copy_add_neon : copy_add_portable;
}

#else
// Elsewhere the compiler lays the 16-byte lanes out in whatever the processor has: its own
// vectors, or words added a byte lane at a time.
static uint8_t copy_add_portable(uint8_t *to, const uint8_t *from, size_t count)
{
    return copy_add<lanes_16>(to, from, count);
}

size_t boot_copy_add_variants(struct boot_copy_add *variants)
{
    variants[0] = {"portable", copy_add_portable};
    return 1;
}

boot_copy_add_fn boot_copy_add_fastest(void)
{
    return copy_add_portable;
}
#endif
