#include "output.h"

#include <cstdarg>
#include <cstdio>

void say(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void say_bytes(const char *text, std::size_t n)
{
    std::fwrite(text, 1, n, stdout);
}
