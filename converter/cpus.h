// How many threads a run may use: the CPUs this process may run on, within
// any CPU quota of its control group, at most 8 by default.
#ifndef CPUS_H
#define CPUS_H

// The threads a run uses when --jobs= does not say: usable_cpus(), at most 8.
int default_jobs();

// The CPUs this process may use (per platform): on Linux the affinity mask
// and a cgroup quota (v2 cpu.max, v1 cpu.cfs_quota_us), on Windows the
// process's affinity mask or the active processors. At least 1.
int usable_cpus();

#endif
