// The program's standard streams, and the opening and size of an image file. One implementation
// per platform, chosen by the build.
#ifndef ROMWRITE_FILES_H
#define ROMWRITE_FILES_H

#include <stdio.h>

// Gives every missing standard stream (input, output, error) the null device. Called first
// thing, before anything is opened: a file or device opened later would otherwise take a missing
// stream's place, and the screen's text would be written into it.
void guard_standard_streams(void);

// The size in bytes of the regular file that `file` reads, or -1 when it is no regular file (a
// pipe, a device) or its size cannot be known.
long long regular_file_size(FILE *file);

// Opens the image for binary reading, by the name as typed, without blocking on a named pipe that
// has no writer. Null when it cannot be opened; on Windows also when it names a console or another
// character device, whose reading would wait for keys.
FILE *open_image(const char *path);

#endif
