// What the POSIX half of cpus.h (cpus_posix.cpp) takes from the system it
// runs on. Linux gives it in cpus_linux.cpp (the affinity mask, the control
// groups' quotas); another system gives it in a file of its own, which
// CMakeLists.txt picks: FreeBSD its cpuset_getaffinity and no quota, macOS
// no mask and no quota (both 0: every online CPU counts).
#ifndef CPUS_SYSTEM_H
#define CPUS_SYSTEM_H

// The CPUs this process may run on; 0 if the system cannot tell.
int cpus_allowed();

// The CPUs a quota of the system allows this process (rounded up); 0 if
// none is set or none can be read.
int cpus_quota();

#endif
