#include "pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console.h"

// The worker pool is the process's: its threads outlive a run, and each
// run sets how many it may use (pool_set_threads).
static int threads = 1;

void pool_set_threads(int n) { threads = n < 1 ? 1 : n > 64 ? 64 : n; }

int pool_threads() { return threads; }

namespace {

// The workers, started once and kept for the run: a batch of small files
// runs the pool for every window of fingerprints.
struct Pool {
    std::mutex lock;
    std::condition_variable work, done;
    std::size_t started = 0;           // worker threads running
    std::uint64_t round = 0;           // a new round of tasks was posted
    std::size_t width = 0;             // workers that take part in this round
    std::size_t busy = 0;              // of them, not yet finished
    std::atomic<std::size_t> next{0};  // the next task
    std::size_t n = 0;
    void (*task)(void *, std::size_t, int) = nullptr;
    void *ctx = nullptr;
};

} // namespace

// Never freed: detached workers wait on it until the process ends.
static Pool *pool = new Pool;

static void take_tasks(int worker)
{
    for (std::size_t i; (i = pool->next.fetch_add(1)) < pool->n;)
        pool->task(pool->ctx, i, worker);
}

static void worker_main(int worker)
{
    block_held_signals(); // a held signal waits for the main thread
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->work.wait(hold, [&] { return pool->round != seen; });
            seen = pool->round;
            if (std::size_t(worker) >= pool->width)
                continue;
        }
        take_tasks(worker);
        std::lock_guard<std::mutex> hold(pool->lock);
        if (--pool->busy == 0)
            pool->done.notify_all();
    }
}

// A round of n tasks for the workers 1 to width - 1 (worker 0 is the
// caller's, if it takes part).
static void post(std::size_t n, void (*task)(void *, std::size_t, int), void *ctx, std::size_t width)
{
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        for (; pool->started + 1 < width; pool->started++)
            std::thread(worker_main, int(pool->started + 1)).detach();
        pool->n = n, pool->task = task, pool->ctx = ctx;
        pool->next = 0;
        pool->width = width;
        pool->busy = width - 1;
        pool->round++;
    }
    pool->work.notify_all();
}

void pool_wait()
{
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->done.wait(hold, [] { return pool->busy == 0; });
}

static void run_here(std::size_t n, void (*task)(void *, std::size_t, int), void *ctx)
{
    for (std::size_t i = 0; i < n; i++)
        task(ctx, i, 0);
}

void pool_run(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx)
{
    pool_wait(); // a round posted before ends first
    std::size_t width = std::size_t(threads) < n ? std::size_t(threads) : n;
    if (width <= 1)
        return run_here(n, task, ctx);
    post(n, task, ctx, width);
    take_tasks(0);
    pool_wait();
}

void pool_post(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx)
{
    pool_wait();
    std::size_t helpers = std::size_t(threads) - 1 < n ? std::size_t(threads) - 1 : n;
    if (helpers == 0)
        return run_here(n, task, ctx);
    post(n, task, ctx, helpers + 1);
}

// Page-aligned, as the kernel copies to and from such a buffer fastest;
// each slot is used by its own worker only.
static std::unique_ptr<unsigned char[]> buffers[64];
static std::size_t buffer_bytes[64]; // each as large as asked for so far

unsigned char *pool_buffer(int worker, std::size_t bytes)
{
    std::unique_ptr<unsigned char[]> &b = buffers[worker];
    if (!b || buffer_bytes[worker] < bytes) {
        b.reset(new unsigned char[bytes + 4096]);
        buffer_bytes[worker] = bytes;
    }
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b.get());
    return b.get() + (4096 - at % 4096) % 4096;
}
