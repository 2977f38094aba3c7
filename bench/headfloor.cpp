// headfloor: the floor of a survey. Lists one folder and, for each name
// that ends in ".adf" (any case), opens the file, reads its 98 header bytes
// and closes it; one thread, nothing judged.
//   headfloor DIR
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: headfloor DIR\n");
        return 2;
    }
    DIR *d = opendir(argv[1]);
    if (!d) {
        std::fprintf(stderr, "headfloor: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    long files = 0;
    unsigned char head[98];
    errno = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr; errno = 0) {
        std::size_t n = std::strlen(e->d_name);
        if (n < 4 || strcasecmp(e->d_name + n - 4, ".adf") != 0)
            continue;
        int fd;
        while ((fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        }
        ssize_t got;
        while (fd >= 0 && (got = pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {
        }
        if (fd < 0 || got != ssize_t(sizeof head)) {
            std::fprintf(stderr, "headfloor: %s/%s: %s\n", argv[1], e->d_name,
                         fd < 0 ? std::strerror(errno) : "short header");
            return 1;
        }
        close(fd); // read only
        files++;
    }
    if (errno != 0) {
        std::fprintf(stderr, "headfloor: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    closedir(d);
    return files > 0 ? 0 : 1;
}
