// Opening the image file where a path may name a FIFO.
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

FILE *open_image(const char *path)
{
    // Opening a named pipe waits for a writer, and no key could end that wait. Without blocking,
    // a pipe with no writer simply reads as empty and its header is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}
