// The platform half of the status line (status_posix.cpp, status_win.cpp),
// for status.cpp alone.
#ifndef STATUS_PLATFORM_H
#define STATUS_PLATFORM_H

#include <cstdint>

// The bytes the system holds that are still to be written to its disks
// (written by any program, not yet on them), in *bytes; false where that
// cannot be told.
bool system_unwritten(std::int64_t *bytes);

#endif
