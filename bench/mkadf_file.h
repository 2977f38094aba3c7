// The file that mkadf writes, behind one small interface with a half for
// each platform (mkadf_posix.cpp, mkadf_win.cpp): made new, or with --force
// an existing regular file replaced, never through a link and never a
// FIFO, folder or device.
#ifndef MKADF_FILE_H
#define MKADF_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

enum class OutOpen {
    made,        // a new file
    replaced,    // an existing regular file, emptied (--force)
    exists,      // there already, and no --force
    not_regular, // a link, folder, FIFO, device or anything but a regular file
    failed,      // see out_error()
};

using outhandle = std::intptr_t;

// Opens path for writing as above.
OutOpen out_open(const char *path, bool force, outhandle *h);
// Writes all n bytes; false on an error.
bool out_write(outhandle h, const unsigned char *p, std::size_t n);
// False if the close reports an error.
bool out_close(outhandle h);
// Removes the file made at path.
void out_remove(const char *path);
// The text of the last failure of these calls.
std::string out_error();

#endif
