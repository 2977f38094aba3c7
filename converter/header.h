// A recording's header as read from its file: its bytes, and what they say.
#ifndef HEADER_H
#define HEADER_H

#include "adfils.h"
#include "fileio.h"

struct Header {
    bool valid = false;               // raw holds the file's first adh_size bytes, as read
    unsigned char raw[adh_size] = {}; // those bytes
    ADH adh = {};                     // raw decoded (where valid)
};

// The other of the two codings: the one a file in `coding` is converted to.
constexpr std::int16_t other_coding(std::int16_t coding) { return coding == coding_2s ? coding_offset : coding_2s; }

// The header of the open file h as it is now; not valid where its first
// adh_size bytes cannot be read.
Header read_header(filehandle h);

#endif
