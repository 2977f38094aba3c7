// Where Linux says it (/proc/meminfo): the dirty pages and those under
// writeback. Elsewhere, nothing.
#include "status_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The value in kB of the field name ("Dirty:") in text, added to *sum;
// false if it is not there.
static bool add_field(const char *text, const char *name, std::int64_t *sum)
{
    const char *at = std::strstr(text, name);
    if (!at)
        return false;
    char *end = nullptr;
    long long kb = std::strtoll(at + std::strlen(name), &end, 10);
    if (end == at + std::strlen(name) || kb < 0)
        return false;
    *sum += std::int64_t(kb) * 1024;
    return true;
}

bool system_unwritten(std::int64_t *bytes)
{
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[8192];
    std::size_t n = 0;
    for (;;) {
        ssize_t r = read(fd, text + n, sizeof text - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += std::size_t(r);
        if (n == sizeof text - 1)
            break;
    }
    close(fd);
    text[n] = '\0';
    *bytes = 0;
    return add_field(text, "\nDirty:", bytes) && add_field(text, "\nWriteback:", bytes);
}
