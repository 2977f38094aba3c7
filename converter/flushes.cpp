/*
 * Groups the files by volume, so that one sync_fs can stand for many flushes, and falls back to a
 * flush for each file.
 */
#include "flushes.h"

#include <cstdint>
#include <map>

std::vector<char> flush_together(const std::vector<ToFlush> &files)
{
    std::map<std::uint64_t, std::vector<std::size_t>> by_volume;
    for (std::size_t k = 0; k < files.size(); k++)
        by_volume[files[k].id.volume].push_back(k);
    std::vector<char> ok(files.size(), 0);
    for (const auto &v : by_volume) {
        const std::vector<std::size_t> &of = v.second;
        // A volume enters the map with its first file, so of[0] exists.
        bool synced = of.size() > 1 && fileops->sync_fs(files[of[0]].h);
        for (std::size_t k : of) {
            const ToFlush &f = files[k];
            ok[k] = synced || (f.timed ? fileops->set_mtime(f.h, f.time, true) : fileops->flush(f.h));
        }
    }
    return ok;
}
