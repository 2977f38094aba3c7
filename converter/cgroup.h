// The CPU quota of a process's control groups (Linux): what cpus_linux.cpp
// takes the limit from. Text in, a number out: tested on any system.
#ifndef CGROUP_H
#define CGROUP_H

#include <string>
#include <string_view>

// The CPUs a quota of quota microseconds per period allows, rounded up; 0
// if quota is not a positive number ("max", "-1": no limit).
int quota_cpus(std::string_view quota, std::string_view period);

// The tightest CPU quota that the control groups in self_cgroup (the text of
// /proc/self/cgroup) and their parents set under root ("/sys/fs/cgroup"),
// reading each file through read (false if it is not there); 0 if none.
int cgroup_cpus(std::string_view self_cgroup, const std::string &root,
                bool (*read)(const std::string &path, std::string *text));

#endif
