// The program's entry, shared by every platform, and the platform's own entry point that calls
// it: main on POSIX, wmain on Windows, where only the wide command line holds every file name as
// it was typed.
#ifndef ROMWRITE_ENTRY_H
#define ROMWRITE_ENTRY_H

// Runs the program with its arguments, argv[0] included. On Windows the arguments are UTF-8, a
// lone surrogate of a file name kept as its own three bytes so that the name opens as it was
// given. Returns the exit status.
int romwrite_main(int argc, char **argv);

#endif
