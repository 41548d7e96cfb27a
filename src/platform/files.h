// The program's standard streams, and the image file: opening it, reading it and telling whether
// it changed. One implementation per platform, chosen by the build.
#ifndef ROMWRITE_FILES_H
#define ROMWRITE_FILES_H

#include <stddef.h>
#include <stdint.h>

// Gives every missing standard stream (input, output, error) the null device. Called first
// thing, before anything is opened: a file or device opened later would otherwise take a missing
// stream's place, and the screen's text would be written into it.
void guard_standard_streams(void);

// An open image file: the descriptor on POSIX, the handle on Windows.
typedef intptr_t image_file;
enum { IMAGE_FILE_NONE = -1 };

// Opens the image for binary reading, by the name as typed, without blocking on a named pipe that
// has no writer. IMAGE_FILE_NONE when it cannot be opened; on Windows also when it names a
// console or another character device, whose reading would wait for keys.
image_file open_image(const char *path);

// Reads up to `len` bytes at the file's position straight into `buf`, taking a read that a
// signal interrupted up again (a stop and continue of the program is no end of the file). The
// count read, 0 at the end of the file, -1 on a read error. A pipe keeps this waiting for as long
// as its writer keeps it open and writes nothing.
long long read_image(image_file file, uint8_t *buf, size_t len);

void close_image(image_file file);

// What tells one state of a regular file from another: the file itself (device and inode; on
// Windows volume and file index), its size, and its modification and status-change times in full
// precision (on Windows the last write time).
struct image_file_state {
    int regular;  // nonzero for a regular file; the rest is then filled in
    unsigned long long volume, index;
    long long size;
    long long modified_s, modified_ns, changed_s, changed_ns;
};

// Fills `state` in; zero when the file's state cannot be known (then `state->regular` is zero).
int image_file_state(image_file file, struct image_file_state *state);

#endif
