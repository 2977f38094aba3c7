#include "fingerprint.h"

#include <cstring>
#include <mutex>

#include "pool.h"
#include "samples.h"

// ---- the fingerprint: four multiply-xorshift lanes, then a final mix

static std::uint64_t mix(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

static std::uint64_t load64(const unsigned char *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (host_is_little_endian())
        return v;
    v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

std::uint64_t fingerprint(const unsigned char *p, std::size_t n)
{
    const std::uint64_t m = 0x9E3779B97F4A7C15ull;
    std::uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                          0x082EFA98EC4E6C89ull};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int l = 0; l < 4; l++) {
            h[l] = (h[l] ^ load64(p + i + 8 * l)) * m;
            h[l] ^= h[l] >> 29;
        }
    unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    for (int l = 0; l < 4; l++)
        h[l] = ((h[l] ^ load64(tail + 8 * l)) * m) ^ (h[l] >> 31);
    return mix(h[0] ^ mix(h[1] ^ mix(h[2] ^ mix(h[3] ^ n))));
}

// ---- chunks of files, a window at a time on the worker pool

namespace {

// A window of chunks on the pool.
struct PrintWindow {
    std::vector<PrintChunk> chunks;
    std::mutex tallies; // the files' tallies, shared by their chunks
};

} // namespace

static void print_task(void *ctx, std::size_t i, int worker)
{
    PrintWindow &w = *static_cast<PrintWindow *>(ctx);
    PrintChunk &c = w.chunks[i];
    unsigned char *buf = pool_buffer(worker, chunk_bytes);
    c.ok = fileops->read_at(c.h, c.at, buf, c.bytes) == c.bytes;
    c.prints.clear();
    for (std::size_t u = 0; c.ok && u < c.bytes; u += unit_bytes)
        c.prints.push_back(fingerprint(buf + u, c.bytes - u < unit_bytes ? c.bytes - u : unit_bytes));
    if (c.ok && c.tally) { // the same bytes, still in hand: one read for both
        SampleTally part;
        tally_words(buf, c.bytes / 2, c.coding, c.count, &part);
        std::lock_guard<std::mutex> hold(w.tallies);
        tally_merge(c.tally, part);
    }
}

bool print_chunks(const std::vector<PrintChunk> &chunks,
                  bool (*took)(void *ctx, const PrintChunk *done, std::size_t n), void *ctx)
{
    // A window of as many bytes as 4 chunks a thread: many small files make
    // one window, not one each.
    const std::size_t window = 4 * std::size_t(pool_threads()) * chunk_bytes;
    for (std::size_t at = 0, n = 0; at < chunks.size(); at += n) {
        std::size_t bytes = 0;
        for (n = 0; at + n < chunks.size() && (n == 0 || bytes < window); n++)
            bytes += chunks[at + n].bytes;
        PrintWindow part;
        part.chunks.assign(chunks.begin() + long(at), chunks.begin() + long(at + n));
        pool_run(n, print_task, &part);
        if (!took(ctx, part.chunks.data(), n)) // the prints of a window live only as long as it
            return false;
    }
    return true;
}
