// Opening the image file on Windows, where a path cannot name a pipe that waits for a writer: a
// pipe's name is opened only when its server is there, and fails at once otherwise.
#include "image.h"

FILE *open_image(const char *path)
{
    return fopen(path, "rb");
}
