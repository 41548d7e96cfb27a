// The image file on POSIX: opened where a path may name a FIFO, read on its descriptor, and its
// state as fstat gives it.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

image_file open_image(const char *path)
{
    // Opening a named pipe waits for a writer, and no key could end that wait. Without blocking,
    // a pipe with no writer simply reads as empty and its header is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return IMAGE_FILE_NONE;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

long long read_image(image_file file, uint8_t *buf, size_t len)
{
    for (;;) {
        ssize_t got = read((int)file, buf, len);
        if (got >= 0)
            return (long long)got;
        // A signal handler that ran (the terminal handed back on a stop) is no read error.
        if (errno != EINTR)
            return -1;
    }
}

void close_image(image_file file)
{
    close((int)file);
}

int image_file_state(image_file file, struct image_file_state *state)
{
    struct stat info;
    *state = {};
    if (fstat((int)file, &info) != 0)
        return 0;
    if (!S_ISREG(info.st_mode))
        return 1;
    state->regular = 1;
    state->volume = (unsigned long long)info.st_dev;
    state->index = (unsigned long long)info.st_ino;
    state->size = (long long)info.st_size;
    state->modified_s = (long long)info.st_mtim.tv_sec;
    state->modified_ns = (long long)info.st_mtim.tv_nsec;
    state->changed_s = (long long)info.st_ctim.tv_sec;
    state->changed_ns = (long long)info.st_ctim.tv_nsec;
    return 1;
}
