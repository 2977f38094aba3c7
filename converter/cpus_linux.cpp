// What the POSIX half of cpus.h takes from Linux (see cpus_system.h): the
// affinity mask and the control groups' CPU quotas.
#include "cpus_system.h"

#include <cerrno>
#include <string>
#include <sched.h>

#include <fcntl.h>
#include <unistd.h>

#include "cgroup.h"

// A small file of /proc or /sys, whole; false if it cannot be read.
static bool read_small(const std::string &path, std::string *text)
{
    int fd;
    while ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        return false;
    text->clear();
    char buf[4096];
    bool ok = true;
    while (text->size() < 65536) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text->append(buf, std::size_t(n));
    }
    close(fd); // read only: nothing to lose
    return ok;
}

// The mask read at any size the kernel's has.
int cpus_allowed()
{
    for (int size = 1024; size <= (1 << 18); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (!set)
            return 1;
        std::size_t bytes = CPU_ALLOC_SIZE(size);
        int got = sched_getaffinity(0, bytes, set) == 0 ? CPU_COUNT_S(bytes, set) : -1;
        bool larger = got < 0 && errno == EINVAL;
        CPU_FREE(set);
        if (got > 0)
            return got;
        if (!larger)
            break;
    }
    return 0;
}

// The tightest of the quotas (v2 cpu.max, v1 cpu.cfs_quota_us) of the
// process's control groups and their parents.
int cpus_quota()
{
    std::string self;
    if (!read_small("/proc/self/cgroup", &self))
        return 0;
    return cgroup_cpus(self, "/sys/fs/cgroup", read_small);
}
