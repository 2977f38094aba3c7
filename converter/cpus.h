// How many threads a run may use: the CPUs this process may run on, within
// any CPU quota of its control group, at most 8 by default.
#ifndef CPUS_H
#define CPUS_H

#include <string>
#include <string_view>

// The threads a run uses when --jobs= does not say: usable_cpus(), at most 8.
int default_jobs();

// The CPUs this process may use (per platform): on Linux the affinity mask
// and a cgroup quota (v2 cpu.max, v1 cpu.cfs_quota_us), on Windows the
// process's affinity mask or the active processors. At least 1.
int usable_cpus();

// The CPUs a quota of quota microseconds per period allows, rounded up; 0
// if quota is not a positive number ("max", "-1": no limit).
int quota_cpus(std::string_view quota, std::string_view period);

// The tightest CPU quota that the control groups in self_cgroup (the text of
// /proc/self/cgroup) and their parents set under root ("/sys/fs/cgroup"),
// reading each file through read (false if it is not there); 0 if none.
int cgroup_cpus(std::string_view self_cgroup, const std::string &root,
                bool (*read)(const std::string &path, std::string *text));

#endif
