// Worker threads for the chunks of a conversion: the calling thread and up
// to pool_threads() - 1 others share a list of tasks, taken in order.
#ifndef POOL_H
#define POOL_H

#include <cstddef>

// How many threads a pool_run may use (1 to 64); 1: all in the caller.
void pool_set_threads(int n);
int pool_threads();

// Runs task(ctx, i, worker) for every i in [0, n), each once; i is taken
// in increasing order, worker (0 to pool_threads() - 1) tells whose buffer
// a task may use. Returns when every task is done. The threads start with
// the caller's signal mask: a held signal stays held in them.
void pool_run(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx);

// The same round left to the other threads while the caller goes on (on
// one thread, run before it returns); pool_wait waits for it to end. A
// round posted ends before the next one begins.
void pool_post(std::size_t n, void (*task)(void *ctx, std::size_t i, int worker), void *ctx);
void pool_wait();

// The buffer of a worker, page-aligned, of at least `bytes` (made on first
// use, larger when a larger one is asked for; it keeps its contents only
// while the size asked for stays the same).
unsigned char *pool_buffer(int worker, std::size_t bytes);

#endif
