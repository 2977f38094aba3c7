// Everything the program says goes through here, to standard output.
#ifndef OUTPUT_H
#define OUTPUT_H

#include <cstddef>

#if defined(__GNUC__)
#define SAY_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define SAY_FORMAT
#endif

// A message (a printf format and its arguments).
void say(const char *format, ...) SAY_FORMAT;
// Bytes already formatted.
void say_bytes(const char *text, std::size_t n);

#endif
