// rewrite_floor: the in-place floor with threads. The sample area of every
// file (from byte 512 on) is cut into 1 MiB chunks, shared among THREADS
// threads (a big file's chunks among all of them); each chunk is read with
// pread, 2048 is added to each 16-bit word, and it is written back with
// pwrite. One syncfs at the end; no journal, no checks, no header.
//   rewrite_floor THREADS FILE...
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

const off_t samples_at = 512;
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
std::atomic<bool> failed{false};

void fail(const char *path, const char *what)
{
    std::fprintf(stderr, "rewrite_floor: %s: %s: %s\n", path, what, std::strerror(errno));
    failed = true;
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

// Closes a descriptor this program wrote through.
void close_written(int fd, size_t file)
{
    if (fd >= 0 && close(fd) != 0)
        fail(paths[file], "close");
}

void rewrite_pieces()
{
    std::vector<std::uint16_t> words(chunk / 2);
    unsigned char *buf = reinterpret_cast<unsigned char *>(words.data());
    int fd = -1;
    size_t open_one = 0;
    for (size_t i; !failed && (i = next_piece++) < pieces.size();) {
        const Piece &p = pieces[i];
        if (fd < 0 || open_one != p.file) {
            close_written(fd, open_one);
            open_one = p.file;
            if ((fd = open_retry(paths[p.file], O_RDWR)) < 0) {
                fail(paths[p.file], "open");
                break;
            }
        }
        if (!read_full(fd, buf, p.size, p.at)) {
            fail(paths[p.file], "read");
            break;
        }
        // The words as the machine holds them: little-endian, as the files.
        for (size_t w = 0; w < p.size / 2; w++)
            words[w] = std::uint16_t(words[w] + 2048);
        if (!write_full(fd, buf, p.size, p.at)) {
            fail(paths[p.file], "write");
            break;
        }
    }
    close_written(fd, open_one);
}

} // namespace

int main(int argc, char **argv)
{
    int n = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (n < 1 || n > 256) {
        std::fprintf(stderr, "usage: rewrite_floor THREADS FILE...\n");
        return 2;
    }
    paths = argv + 2;
    sizes.assign(size_t(argc - 2), 0);
    on_threads(n, measure_files);
    if (failed)
        return 1;
    for (size_t f = 0; f < sizes.size(); f++)
        for (off_t at = samples_at; at + 1 < sizes[f]; at += off_t(chunk)) {
            off_t left = (sizes[f] - at) & ~off_t(1); // whole words only
            pieces.push_back(Piece{f, at, size_t(left < off_t(chunk) ? left : off_t(chunk))});
        }
    on_threads(n, rewrite_pieces);
    if (failed)
        return 1;
    int fd = open_retry(paths[0], O_RDONLY);
    if (fd < 0) {
        fail(paths[0], "open");
        return 1;
    }
    int r;
    while ((r = syncfs(fd)) != 0 && errno == EINTR) {
    }
    if (r != 0)
        fail(paths[0], "syncfs");
    close(fd); // opened to read only
    return failed ? 1 : 0;
}
