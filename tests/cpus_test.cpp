/*
 * Checks how a CPU quota and an affinity mask become a number of usable CPUs and of default jobs.
 * The quota cases need no real cgroups: plain strings go straight to quota_cpus, and cgroup_cpus
 * reads its files through read_fake, which looks them up in the shared map that each case refills.
 * The affinity case runs against the real kernel and changes the calling thread's mask for a
 * moment.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <string>

#include "cgroup.h"
#include "cpus.h"

namespace {

TEST(Cpus, QuotaInCpusRoundedUp)
{
    // A result of 0 means no limit, and also stands for text that is no plain number, a zero
    // period or a value too large. A part of a CPU counts as a whole one: 400001 / 100000 gives 5.
    // A trailing newline is accepted.
    const struct {
        const char *quota, *period;
        int cpus;
    } cases[] = {
        {"max", "100000", 0},     {"-1", "100000", 0},      {"0", "100000", 0},
        {"100000", "100000", 1},  {"150000", "100000", 2},  {"50000", "100000", 1},
        {"400000", "100000", 4},  {"400001", "100000", 5},  {"250000\n", "100000\n", 3},
        {"200000", "0", 0},       {"2x0000", "100000", 0},  {"", "100000", 0},
        {"100000", "", 0},        {"+100000", "100000", 0}, {"99999999999999999999", "1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.cpus, quota_cpus(c.quota, c.period)) << c.quota << " / " << c.period;
}

// A file system of a few cgroup files.
std::map<std::string, std::string> files;
bool read_fake(const std::string &path, std::string *text)
{
    auto it = files.find(path);
    if (it == files.end())
        return false;
    *text = it->second;
    return true;
}

TEST(Cpus, TheTightestQuotaOfTheGroupAndItsParents)
{
    // Each quota is rounded up before it shows here: 150000 / 100000 at the root gives 2. Where
    // parent and group both have one, 2 and 6 CPUs, the smaller wins.
    const struct {
        const char *what, *self;
        std::map<std::string, std::string> fs;
        int cpus;
    } cases[] = {
        {"v2, no quota", "0::/user.slice/a.scope\n", {{"/cg/user.slice/cpu.max", "max 100000\n"}}, 0},
        {"v2, on the group", "0::/a/b\n", {{"/cg/a/b/cpu.max", "300000 100000\n"}}, 3},
        {"v2, on a parent", "0::/a/b\n", {{"/cg/a/cpu.max", "200000 100000\n"}, {"/cg/a/b/cpu.max", "max 100000\n"}}, 2},
        {"v2, both, the tighter", "0::/a/b\n",
         {{"/cg/a/cpu.max", "200000 100000\n"}, {"/cg/a/b/cpu.max", "600000 100000\n"}}, 2},
        {"v2, at the root (a container)", "0::/\n", {{"/cg/cpu.max", "150000 100000\n"}}, 2},
        {"v1, cpu,cpuacct", "12:memory:/x\n4:cpu,cpuacct:/docker/abc\n",
         {{"/cg/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"},
          {"/cg/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "50000\n"}}, 2},
        {"v1, no quota", "3:cpu:/\n", {{"/cg/cpu/cpu.cfs_quota_us", "-1\n"}, {"/cg/cpu/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1, not the cpu controller", "5:cpuset:/a\n", {{"/cg/cpuset/a/cpu.cfs_quota_us", "100000\n"},
                                                         {"/cg/cpuset/a/cpu.cfs_period_us", "100000\n"}}, 0},
        {"nothing there", "0::/gone\n", {}, 0},
        {"no text", "", {{"/cg/cpu.max", "100000 100000\n"}}, 0},
        {"a line without colons", "garbage\n0::/a\n", {{"/cg/a/cpu.max", "100000 100000"}}, 1},
    };
    for (const auto &c : cases) {
        // Replaces the whole map, so no file of the case before can be found.
        files = c.fs;
        EXPECT_EQ(c.cpus, cgroup_cpus(c.self, "/cg", read_fake)) << c.what;
    }
}

// The process's own affinity, narrowed for the test and put back after it.
TEST(Cpus, TheAffinityMaskLimitsThemAndEightIsTheDefaultAtMost)
{
    cpu_set_t old;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof old, &old));
    int mine = CPU_COUNT(&old);
    EXPECT_GE(usable_cpus(), 1);
    EXPECT_LE(usable_cpus(), mine);
    EXPECT_EQ(std::min(usable_cpus(), 8), default_jobs());
    // CPU 0 may be outside the mask, so the first CPU that is allowed is searched for.
    int first = 0;
    while (!CPU_ISSET(first, &old))
        first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    // Both are read while one CPU is allowed, and compared only once the old mask is back.
    int narrowed = usable_cpus(), jobs = default_jobs();
    ASSERT_EQ(0, sched_setaffinity(0, sizeof old, &old));
    EXPECT_EQ(1, narrowed);
    EXPECT_EQ(1, jobs);
}

} // namespace
