// ordered_floor: the floor of a recoverable conversion. It keeps the order
// of flushes that a conversion which can be undone after a crash needs, and
// nothing else: no fingerprints, no locks, no checks beyond what it takes to
// convert. The files go folder by folder, in batches of up to --batch files
// (1000 unless told) of one folder, and for each batch:
//   1. a journal beside them of 2% of the batch's bytes (any bytes): made
//      as a .tmp, written, fdatasync'ed, renamed into place, the folder
//      fsync'ed;
//   2. every file's mark (its 98 header bytes with the coding field at
//      16384 + the target coding) written at 0; one syncfs;
//   3. every file's samples: 1 MiB chunks, shared among THREADS threads
//      (a big file's chunks among all of them), each read with pread, 2048
//      added to each word (or taken away, toward two's complement) and
//      written back with pwrite; one syncfs;
//   4. every file's header with the target coding; one syncfs;
//   5. the journal removed.
// The opens, the mark and the header writes of a batch are shared among
// the threads too. The files end converted, header and samples, as a run
// of signflip -y leaves them.
//   ordered_floor THREADS [--batch N] [--files-from LIST] [FILE...]
// LIST holds one path a line (for more files than a command line takes).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "floorio.h"

namespace {

const off_t samples_at = 512;     // the first sample word
const size_t head_bytes = 98;     // the header record
const size_t chunk = 1 << 20;     // the samples' unit of work
const int mark_bias = 16384;      // the coding field while a conversion runs
const int coding_2s = 0, coding_offset = 2048;
const long default_batch = 1000;

// One recording of the run.
struct Rec {
    std::string path;
    std::string folder;           // the part before the last '/', or "."
    int fd = -1;
    off_t size = 0;
    std::int64_t words = 0;       // the header's sample count
    int target = 0;               // the coding it goes to
    unsigned char head[head_bytes];
};

// A chunk of one file's samples.
struct Piece {
    size_t rec;
    off_t at;
    size_t size;
};

// The threads: THREADS - 1 helpers that wait for a job, the main thread
// taking part in each.
struct Pool {
    std::mutex mu;
    std::condition_variable start, done;
    void (*job)() = nullptr;
    unsigned long round = 0;
    size_t running = 0;
    bool quit = false;
    std::vector<std::thread> helpers;
};

std::vector<Rec> recs;
size_t batch_first = 0, batch_end = 0;   // the batch: recs[batch_first, batch_end)
std::vector<Piece> pieces;
std::atomic<size_t> next_item{0};
std::atomic<bool> failed{false};
Pool pool;

void fail(const std::string &path, const char *what)
{
    std::fprintf(stderr, "ordered_floor: %s: %s: %s\n", path.c_str(), what, std::strerror(errno));
    failed = true;
}

void fail_plain(const std::string &path, const char *what)
{
    std::fprintf(stderr, "ordered_floor: %s: %s\n", path.c_str(), what);
    failed = true;
}

bool sync_fs(int fd)
{
    int r;
    while ((r = syncfs(fd)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool sync_data(int fd)
{
    int r;
    while ((r = fdatasync(fd)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

bool sync_all(int fd)
{
    int r;
    while ((r = fsync(fd)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

std::int64_t get_i32(const unsigned char *b)
{
    return std::int32_t(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                        std::uint32_t(b[3]) << 24);
}

int get_i16(const unsigned char *b)
{
    return std::int16_t(std::uint16_t(b[0] | b[1] << 8));
}

void put_i16(unsigned char *b, int v)
{
    b[0] = static_cast<unsigned char>(v & 0xFF);
    b[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

// ---- the threads

void pool_helper()
{
    unsigned long seen = 0;
    for (;;) {
        void (*work)();
        {
            std::unique_lock<std::mutex> lock(pool.mu);
            pool.start.wait(lock, [&] { return pool.quit || pool.round != seen; });
            if (pool.quit)
                return;
            seen = pool.round;
            work = pool.job;
        }
        work();
        std::lock_guard<std::mutex> lock(pool.mu);
        if (--pool.running == 0)
            pool.done.notify_one();
    }
}

void pool_start(int threads)
{
    for (int t = 1; t < threads; t++)
        pool.helpers.emplace_back(pool_helper);
}

// Runs work on every thread, the main one too, and waits for them all;
// work takes its items from next_item, which starts at 0.
void on_pool(void (*work)())
{
    next_item = 0;
    {
        std::lock_guard<std::mutex> lock(pool.mu);
        pool.job = work;
        pool.running = pool.helpers.size();
        pool.round++;
    }
    pool.start.notify_all();
    work();
    std::unique_lock<std::mutex> lock(pool.mu);
    pool.done.wait(lock, [] { return pool.running == 0; });
}

void pool_stop()
{
    {
        std::lock_guard<std::mutex> lock(pool.mu);
        pool.quit = true;
    }
    pool.start.notify_all();
    for (std::thread &t : pool.helpers)
        t.join();
}

// ---- the phases of a batch, each shared among the threads

// Opens each file of the batch and reads its header: its size, coding and
// sample count.
void open_batch()
{
    for (size_t i; !failed && (i = batch_first + next_item++) < batch_end;) {
        Rec &r = recs[i];
        if ((r.fd = open_retry(r.path.c_str(), O_RDWR)) < 0) {
            fail(r.path, "open");
            break;
        }
        struct stat st;
        if (fstat(r.fd, &st) != 0) {
            fail(r.path, "fstat");
            break;
        }
        r.size = st.st_size;
        if (r.size < off_t(head_bytes) || !read_full(r.fd, r.head, head_bytes, 0)) {
            fail(r.path, "read of the header");
            break;
        }
        int coding = get_i16(r.head + 2);
        r.words = get_i32(r.head + 16);
        if (coding != coding_2s && coding != coding_offset) {
            fail_plain(r.path, "a coding other than 0 and 2048");
            break;
        }
        if (r.words < 0 || samples_at + 2 * r.words > r.size) {
            fail_plain(r.path, "shorter than its header says");
            break;
        }
        r.target = coding == coding_2s ? coding_offset : coding_2s;
    }
}

// Writes the header with the coding field at `coding`.
bool write_head(Rec &r, int coding)
{
    unsigned char head[head_bytes];
    std::memcpy(head, r.head, head_bytes);
    put_i16(head + 2, coding);
    return write_full(r.fd, head, head_bytes, 0);
}

void write_marks()
{
    for (size_t i; !failed && (i = batch_first + next_item++) < batch_end;)
        if (!write_head(recs[i], mark_bias + recs[i].target)) {
            fail(recs[i].path, "write of the mark");
            break;
        }
}

void rewrite_samples()
{
    thread_local std::vector<std::uint16_t> words;
    if (words.empty())
        words.resize(chunk / 2);
    unsigned char *buf = reinterpret_cast<unsigned char *>(words.data());
    for (size_t i; !failed && (i = next_item++) < pieces.size();) {
        const Piece &p = pieces[i];
        const Rec &r = recs[p.rec];
        if (!read_full(r.fd, buf, p.size, p.at)) {
            fail(r.path, "read");
            break;
        }
        // The words as the machine holds them: little-endian, as the files.
        const std::uint16_t delta = std::uint16_t(r.target == coding_offset ? 2048 : 65536 - 2048);
        for (size_t w = 0; w < p.size / 2; w++)
            words[w] = std::uint16_t(words[w] + delta);
        if (!write_full(r.fd, buf, p.size, p.at)) {
            fail(r.path, "write");
            break;
        }
    }
}

// Writes the target header and closes the file.
void write_heads()
{
    for (size_t i; !failed && (i = batch_first + next_item++) < batch_end;) {
        Rec &r = recs[i];
        bool ok = write_head(r, r.target);
        if (!ok)
            fail(r.path, "write of the header");
        int fd = r.fd;
        r.fd = -1;
        // No retry of close on EINTR: on Linux the descriptor is gone either way.
        if (close(fd) != 0 && ok)
            fail(r.path, "close");
        if (!ok)
            break;
    }
}

void close_batch()
{
    for (size_t i = batch_first; i < batch_end; i++)
        if (recs[i].fd >= 0) {
            close(recs[i].fd);  // after a failure: the run fails anyway
            recs[i].fd = -1;
        }
}

// ---- the journal

// Makes the batch's journal in the folder held by dirfd: `bytes` bytes,
// written as name.tmp, flushed, renamed to name and the folder flushed.
bool write_journal(int dirfd, const std::string &folder, const std::string &name, off_t bytes)
{
    const std::string tmp = name + ".tmp";
    const std::string shown = folder + "/" + tmp;
    int fd;
    while ((fd = openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0) {
        fail(shown, "create");
        return false;
    }
    std::vector<unsigned char> fill(std::min<off_t>(bytes, off_t(chunk)), 0x5A);
    bool ok = true;
    for (off_t at = 0; ok && at < bytes;) {
        size_t n = size_t(std::min<off_t>(off_t(fill.size()), bytes - at));
        if (!write_full(fd, fill.data(), n, at)) {
            fail(shown, "write");
            ok = false;
        }
        at += off_t(n);
    }
    if (ok && !sync_data(fd)) {
        fail(shown, "fdatasync");
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        fail(shown, "close");
        ok = false;
    }
    if (ok && renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        fail(shown, "rename");
        ok = false;
    }
    if (ok && !sync_all(dirfd)) {
        fail(folder, "fsync of the folder");
        ok = false;
    }
    if (!ok)
        unlinkat(dirfd, tmp.c_str(), 0);  // what is left of it, if anything
    return ok;
}

// ---- a batch

bool flush(int dirfd, const std::string &folder)
{
    if (sync_fs(dirfd))
        return true;
    fail(folder, "syncfs");
    return false;
}

// Converts recs[first, end), all of one folder, held open by dirfd.
bool convert_batch(int dirfd, size_t first, size_t end, unsigned long number)
{
    const std::string &folder = recs[first].folder;
    batch_first = first;
    batch_end = end;
    on_pool(open_batch);
    if (failed) {
        close_batch();
        return false;
    }
    off_t bytes = 0;
    for (size_t i = first; i < end; i++)
        bytes += recs[i].size;
    const std::string journal =
        ".ordered-floor-journal." + std::to_string(getpid()) + "." + std::to_string(number);
    if (!write_journal(dirfd, folder, journal, bytes / 50)) {
        close_batch();
        return false;
    }
    bool ok = false;
    on_pool(write_marks);
    if (!failed && flush(dirfd, folder)) {
        pieces.clear();
        for (size_t i = first; i < end; i++) {
            const off_t stop = samples_at + 2 * recs[i].words;
            for (off_t at = samples_at; at < stop; at += off_t(chunk))
                pieces.push_back(Piece{i, at, size_t(std::min<off_t>(off_t(chunk), stop - at))});
        }
        on_pool(rewrite_samples);
        if (!failed && flush(dirfd, folder)) {
            on_pool(write_heads);
            ok = !failed && flush(dirfd, folder);
        }
    }
    close_batch();
    if (unlinkat(dirfd, journal.c_str(), 0) != 0) {
        fail(folder + "/" + journal, "remove");
        ok = false;
    }
    return ok;
}

// Converts every file, folder by folder, in batches of at most `batch`.
bool convert_all(long batch)
{
    unsigned long number = 0;
    for (size_t first = 0; first < recs.size();) {
        size_t end = first;
        while (end < recs.size() && recs[end].folder == recs[first].folder)
            end++;
        const std::string &folder = recs[first].folder;
        int dirfd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (dirfd < 0) {
            fail(folder, "open of the folder");
            return false;
        }
        bool ok = true;
        for (size_t at = first; ok && at < end; at += size_t(batch))
            ok = convert_batch(dirfd, at, std::min(end, at + size_t(batch)), number++);
        close(dirfd);  // opened to read only
        if (!ok)
            return false;
        first = end;
    }
    return true;
}

// ---- the command line

void add_file(const std::string &path)
{
    Rec r;
    r.path = path;
    size_t slash = path.find_last_of('/');
    r.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    recs.push_back(r);
}

bool read_list(const char *list)
{
    FILE *f = std::fopen(list, "r");
    if (!f) {
        std::fprintf(stderr, "ordered_floor: %s: %s\n", list, std::strerror(errno));
        return false;
    }
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        if (!line.empty())
            add_file(line);
        line.clear();
    }
    if (!line.empty())
        add_file(line);
    bool ok = !std::ferror(f);
    if (!ok)
        std::fprintf(stderr, "ordered_floor: %s: read failed\n", list);
    std::fclose(f);  // read only
    return ok;
}

// Lets a batch's files be open at once: the soft limit raised as far as the
// hard one allows.
bool enough_descriptors(long batch)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return true;  // nothing to go by: the opens will tell
    const rlim_t want = rlim_t(batch) + 64;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want)
        return true;
    std::fprintf(stderr, "ordered_floor: a batch of %ld files needs %lu descriptors, the limit is %lu\n", batch,
                 static_cast<unsigned long>(want), static_cast<unsigned long>(lim.rlim_cur));
    return false;
}

int usage()
{
    std::fprintf(stderr, "usage: ordered_floor THREADS [--batch N] [--files-from LIST] [FILE...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int n = argc >= 2 ? std::atoi(argv[1]) : 0;
    if (n < 1 || n > 256)
        return usage();
    long batch = default_batch;
    int i = 2;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc) {
            char *end = nullptr;
            batch = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || batch < 1 || batch > 1000000)
                return usage();
        } else if (std::strcmp(argv[i], "--files-from") == 0 && i + 1 < argc) {
            if (!read_list(argv[++i]))
                return 1;
        } else {
            return usage();
        }
    }
    for (; i < argc; i++)
        add_file(argv[i]);
    if (recs.empty())
        return usage();
    if (!enough_descriptors(batch))
        return 1;
    // One folder at a time: the files of a folder together, in the order given.
    std::stable_sort(recs.begin(), recs.end(), [](const Rec &a, const Rec &b) { return a.folder < b.folder; });
    pool_start(n);
    bool ok = convert_all(batch);
    pool_stop();
    return ok && !failed ? 0 : 1;
}
