// Puts a finished file in the place of an older one in a single step, so that a reader sees the
// old file or the new one, never half of one. Windows' rename refuses an existing target.
#ifndef VDEV_REPLACE_FILE_H
#define VDEV_REPLACE_FILE_H

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#endif

namespace vdev {

inline bool replace_file(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace vdev

#endif
