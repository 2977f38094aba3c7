// syncfloor: the durable I/O floor for many small recordings. File by file
// it opens, reads the sample area, writes the same bytes back in place,
// fdatasyncs the file and closes it: no arithmetic, one flush per file.
//   syncfloor FILE...
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "floorio.h"

namespace {

const off_t samples_at = 512;  // the first sample word
const size_t chunk = 1 << 20;  // as dd bs=1M

bool fail(const char *path, const char *what)
{
    std::fprintf(stderr, "syncfloor: %s: %s: %s\n", path, what, std::strerror(errno));
    return false;
}

bool sync_data(int fd)
{
    int r;
    while ((r = fdatasync(fd)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool rewrite(const char *path, std::vector<unsigned char> &buf)
{
    int fd;
    while ((fd = open(path, O_RDWR | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0)
        return fail(path, "open");
    struct stat st;
    bool ok = fstat(fd, &st) == 0 || fail(path, "fstat");
    // The sample area is everything after the header block, as for dd.
    for (off_t at = samples_at; ok && at < st.st_size;) {
        size_t n = size_t(std::min<off_t>(off_t(buf.size()), st.st_size - at));
        if (!read_full(fd, buf.data(), n, at))
            ok = fail(path, "read");
        else if (!write_full(fd, buf.data(), n, at))
            ok = fail(path, "write");
        at += off_t(n);
    }
    if (ok && !sync_data(fd))
        ok = fail(path, "fdatasync");
    // No retry of close on EINTR: on Linux the descriptor is gone either way.
    if (close(fd) != 0 && ok)
        ok = fail(path, "close");
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: syncfloor FILE...\n");
        return 2;
    }
    std::vector<unsigned char> buf(chunk);
    for (int i = 1; i < argc; i++)
        if (!rewrite(argv[i], buf))
            return 1;
    return 0;
}
