#include "pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "convert.h"

static int threads = 1;

void pool_set_threads(int n) { threads = n < 1 ? 1 : n > 64 ? 64 : n; }

int pool_threads() { return threads; }

void pool_run(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx)
{
    std::size_t width = std::size_t(threads) < n ? std::size_t(threads) : n;
    std::atomic<std::size_t> next{0};
    auto work = [&](int worker) {
        for (std::size_t i; (i = next.fetch_add(1)) < n;)
            task(ctx, i, worker);
    };
    std::vector<std::thread> others;
    for (std::size_t w = 1; w < width; w++)
        others.emplace_back(work, int(w));
    work(0);
    for (std::thread &t : others)
        t.join();
}

// Page-aligned, as the kernel copies to and from such a buffer fastest;
// each slot is used by its own worker only.
static std::unique_ptr<unsigned char[]> buffers[64];

unsigned char *pool_buffer(int worker)
{
    std::unique_ptr<unsigned char[]> &b = buffers[worker];
    if (!b)
        b.reset(new unsigned char[chunk_bytes + 4096]);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b.get());
    return b.get() + (4096 - at % 4096) % 4096;
}
