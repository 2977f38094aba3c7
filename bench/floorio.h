// The floors' I/O: whole transfers retried on EINTR, an open retried on
// EINTR, and a piece of work run on n threads (the caller's among them).
// POSIX calls only, as the floors are.
#ifndef FLOORIO_H
#define FLOORIO_H

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

// Moves size bytes at `at`, whole, retried on EINTR; pread or pwrite. A
// call that moves nothing is an error (EIO): the file is shorter than
// fstat said, or a write makes no progress.
template <typename Transfer>
inline bool transfer_full(Transfer move, std::size_t size, off_t at)
{
    for (std::size_t done = 0; done < size;) {
        ssize_t n = move(done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

inline bool read_full(int fd, unsigned char *buf, std::size_t size, off_t at)
{
    return transfer_full([&](std::size_t done, off_t off) { return pread(fd, buf + done, size - done, off); },
                         size, at);
}

inline bool write_full(int fd, const unsigned char *buf, std::size_t size, off_t at)
{
    return transfer_full([&](std::size_t done, off_t off) { return pwrite(fd, buf + done, size - done, off); },
                         size, at);
}

inline int open_retry(const char *path, int flags)
{
    int fd;
    while ((fd = open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

inline void on_threads(int n, void (*work)())
{
    std::vector<std::thread> threads;
    for (int t = 1; t < n; t++)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
}

#endif
