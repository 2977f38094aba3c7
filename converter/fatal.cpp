#include "fatal.h"

#include "output.h"

// See at_fatal_signal. Set outside any handler; a handler only reads them.
constexpr int max_cleanups = 4;
static void (*volatile fatal_cleanups[max_cleanups])();

void at_fatal_signal(void (*cleanup)())
{
    for (int i = 0; i < max_cleanups; i++) {
        if (fatal_cleanups[i] == cleanup)
            return;
        if (!fatal_cleanups[i]) {
            fatal_cleanups[i] = cleanup;
            return;
        }
    }
}

void run_fatal_cleanups()
{
    for (int i = 0; i < max_cleanups; i++)
        if (void (*cleanup)() = fatal_cleanups[i])
            cleanup();
    output_end_line_now(); // after what the cleanups wrote (the account)
}
