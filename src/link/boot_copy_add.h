// How a block frame takes in its data: copied into the report and added up in the same pass, in
// the widest vector lanes the processor offers. Inside the link; the frames' tests and the
// benchmarks reach every variant this processor has, the frames themselves take the fastest. The
// variants sit in boot_copy_add.cpp, the frames in boot_frame.cpp, which needs nothing else.
#ifndef ROMWRITE_BOOT_COPY_ADD_H
#define ROMWRITE_BOOT_COPY_ADD_H

#include <stddef.h>
#include <stdint.h>

// Copies `count` bytes from `from` to `to` (which must not overlap) and returns their sum modulo
// 256. Each block of the data is loaded once, added to the sums and stored from the same register.
typedef uint8_t (*boot_copy_add_fn)(uint8_t *to, const uint8_t *from, size_t count);

struct boot_copy_add {
    const char *name;  // "avx2", "sse2", "neon", "portable"
    boot_copy_add_fn run;
};

enum { BOOT_COPY_ADD_VARIANTS_MAX = 2 };

// Fills `variants` (room for BOOT_COPY_ADD_VARIANTS_MAX) with the variants this processor can run,
// the fastest first, and returns how many there are (at least one).
size_t boot_copy_add_variants(struct boot_copy_add *variants);

// The first of boot_copy_add_variants: the one every frame takes.
boot_copy_add_fn boot_copy_add_fastest(void);

// boot_build_block, with the data taken in by `variant` rather than by the fastest one.
size_t boot_build_block_using(boot_copy_add_fn variant, uint8_t *report, uint8_t reg,
                              const uint8_t *data, size_t len, uint16_t block_address);

#endif
