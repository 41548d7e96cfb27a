// The arguments are the bytes the shell passed: a file name is opened as those very bytes.
#include "system.h"

int main(int argc, char **argv)
{
    return romwrite_main(argc, argv);
}
