// The CPUs this process may use on a POSIX system: the system's own answer
// (cpus_system.h, a small file per system), else the CPUs online.
#include "cpus.h"

#include <unistd.h>

#include "cpus_system.h"

int usable_cpus()
{
    int cpus = cpus_allowed();
    if (cpus <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? int(online) : 1;
    }
    int quota = cpus_quota();
    if (quota > 0 && quota < cpus)
        cpus = quota;
    return cpus > 0 ? cpus : 1;
}
