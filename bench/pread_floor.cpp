// pread_floor: the floor of a check that reads every sample. Every byte of
// every file (its header block too) is read with pread, in 1 MiB chunks
// shared among THREADS threads (a big file's chunks among all of them), and
// summed, so that no read can be left out; nothing is written. The sum goes
// to standard output.
//   pread_floor THREADS FILE...
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "floorio.h"

namespace {

const size_t chunk = 1 << 20;

struct Piece {
    size_t file;
    off_t at;
    size_t size;
};

char **paths;
std::vector<off_t> sizes;
std::vector<Piece> pieces;
std::atomic<size_t> next_file{0}, next_piece{0};
std::atomic<std::uint64_t> total{0};
std::atomic<bool> failed{false};

void fail(const char *path, const char *what)
{
    std::fprintf(stderr, "pread_floor: %s: %s: %s\n", path, what, std::strerror(errno));
    failed = true;
}

int open_read(const char *path)
{
    int fd;
    while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

void measure_files()
{
    for (size_t i; !failed && (i = next_file++) < sizes.size();) {
        struct stat st;
        if (stat(paths[i], &st) != 0)
            fail(paths[i], "stat");
        else
            sizes[i] = st.st_size;
    }
}

void read_pieces()
{
    std::vector<unsigned char> buf(chunk);
    std::uint64_t sum = 0;
    int fd = -1;
    size_t open_one = 0;
    for (size_t i; !failed && (i = next_piece++) < pieces.size();) {
        const Piece &p = pieces[i];
        if (fd < 0 || open_one != p.file) {
            if (fd >= 0)
                close(fd);  // read only
            open_one = p.file;
            if ((fd = open_read(paths[p.file])) < 0) {
                fail(paths[p.file], "open");
                break;
            }
        }
        if (!read_full(fd, buf.data(), p.size, p.at)) {
            fail(paths[p.file], "read");
            break;
        }
        for (size_t b = 0; b < p.size; b++)
            sum += buf[b];
    }
    if (fd >= 0)
        close(fd);  // read only
    total += sum;
}

} // namespace

int main(int argc, char **argv)
{
    int n = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (n < 1 || n > 256) {
        std::fprintf(stderr, "usage: pread_floor THREADS FILE...\n");
        return 2;
    }
    paths = argv + 2;
    sizes.assign(size_t(argc - 2), 0);
    on_threads(n, measure_files);
    if (failed)
        return 1;
    for (size_t f = 0; f < sizes.size(); f++)
        for (off_t at = 0; at < sizes[f]; at += off_t(chunk)) {
            off_t left = sizes[f] - at;
            pieces.push_back(Piece{f, at, size_t(left < off_t(chunk) ? left : off_t(chunk))});
        }
    on_threads(n, read_pieces);
    if (failed)
        return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(total.load()));
    return 0;
}
