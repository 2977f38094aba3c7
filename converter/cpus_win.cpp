#include "cpus.h"

#include <windows.h>

int usable_cpus()
{
    DWORD_PTR process = 0, system = 0;
    // The mask covers the process's one processor group; a process that
    // spans several has none, and then every active processor counts.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int n = 0;
        for (; process; process &= process - 1)
            n++;
        return n;
    }
    DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return active > 0 ? int(active) : 1;
}
