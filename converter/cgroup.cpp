/*
 * Goes through the lines of self_cgroup and, for a v2 group or a v1 cpu group, reads the quota
 * files through the caller's read, from the group's folder up to root. Each quota becomes a whole
 * number of CPUs, and the smallest is kept. 0 stands for no limit at every step, so an absent file
 * or malformed number leaves the result as it was.
 */
#include "cgroup.h"

#include <algorithm>
#include <cstdint>

// A decimal number without sign, below 2^62; -1 if text is not one.
static std::int64_t number(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    // At most 18 digits keep v below 10^18, so neither this loop nor the sum in quota_cpus can
    // overflow.
    if (text.empty() || text.size() > 18)
        return -1;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

int quota_cpus(std::string_view quota, std::string_view period)
{
    std::int64_t q = number(quota), p = number(period);
    // "max" and "-1" come back from number as -1 and end here, as does a zero period, which would
    // divide by zero.
    if (q <= 0 || p <= 0)
        return 0;
    // 150000 per 100000 gives 249999 / 100000 = 2.
    std::int64_t cpus = (q + p - 1) / p;
    return int(std::min<std::int64_t>(cpus, 1 << 20));
}

// The tighter of two limits, 0 being none.
static int tighter(int a, int b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The cgroup folder path and its parents, up to root itself.
static int quota_up_from(std::string dir, const std::string &root,
                         bool (*read)(const std::string &, std::string *), bool v2)
{
    int best = 0;
    while (true) {
        std::string text;
        if (v2) {
            if (read(root + dir + "/cpu.max", &text)) {
                std::size_t blank = text.find(' ');
                if (blank != std::string::npos)
                    best = tighter(best, quota_cpus(std::string_view(text).substr(0, blank),
                                                    std::string_view(text).substr(blank + 1)));
            }
        } else {
            std::string period;
            if (read(root + dir + "/cpu.cfs_quota_us", &text) && read(root + dir + "/cpu.cfs_period_us", &period))
                best = tighter(best, quota_cpus(text, period));
        }
        // "/a/b" is followed by "/a", then by the empty path, which is root itself: read above
        // before the loop ends.
        if (dir.empty())
            return best;
        std::size_t slash = dir.rfind('/');
        dir.erase(slash == std::string::npos ? 0 : slash);
    }
}

int cgroup_cpus(std::string_view self_cgroup, const std::string &root,
                bool (*read)(const std::string &path, std::string *text))
{
    // Lines "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    int best = 0;
    while (!self_cgroup.empty()) {
        std::size_t end = self_cgroup.find('\n');
        std::string_view line = self_cgroup.substr(0, end);
        self_cgroup.remove_prefix(end == std::string_view::npos ? self_cgroup.size() : end + 1);
        std::size_t c1 = line.find(':');
        // Only the first two colons split the line, so the path may hold colons.
        std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos)
            continue;
        std::string_view id = line.substr(0, c1), controllers = line.substr(c1 + 1, c2 - c1 - 1);
        std::string path(line.substr(c2 + 1));
        // "/" becomes empty, so root is read just once.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        if (id == "0" && controllers.empty()) {
            best = tighter(best, quota_up_from(path, root, read, true));
            continue;
        }
        // v1: the cpu controller, alone or mounted with others ("cpu,cpuacct").
        bool cpu = false;
        for (std::size_t at = 0; at <= controllers.size();) {
            std::size_t comma = controllers.find(',', at);
            if (comma == std::string_view::npos)
                comma = controllers.size();
            // Whole names are compared: "cpuacct" or "cpuset" alone does not count.
            cpu = cpu || controllers.substr(at, comma - at) == "cpu";
            at = comma + 1;
        }
        // The v1 folder is named by the whole controller list, as in root + "/cpu,cpuacct".
        if (cpu)
            best = tighter(best, quota_up_from(path, root + "/" + std::string(controllers), read, false));
    }
    return best;
}
