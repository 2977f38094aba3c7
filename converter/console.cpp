#include "console.h"

#include "console_platform.h"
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

// Bytes read ahead to see whether they were waiting, not yet handed out.
static unsigned char waiting[2];
static std::size_t n_waiting;

void console_forget()
{
    n_waiting = 0;
    input_forget();
}

int console_peek(std::size_t i)
{
    while (n_waiting <= i && n_waiting < sizeof waiting && input_byte_ready()) {
        int c = input_read_byte();
        if (c < 0)
            break;
        waiting[n_waiting++] = static_cast<unsigned char>(c);
    }
    return i < n_waiting ? waiting[i] : -1;
}

int input_next_byte()
{
    if (n_waiting == 0)
        return input_read_byte();
    int c = waiting[0];
    waiting[0] = waiting[1];
    n_waiting--;
    return c;
}

// An answer from a file or pipe is typed as a line: its line break is no
// answer to the next question. It is taken only if it is there already, so
// that a reader who answers without Enter is never kept waiting.
static void take_line_break(int answer)
{
    if (console_peek(0) == '\n') {
        console_getkey();
    } else if (answer != '\r' && console_peek(0) == '\r' && console_peek(1) == '\n') {
        console_getkey();
        console_getkey();
    }
}

int console_answer()
{
    output_flush();
    int c = console_getkey();
    if (c >= 0 && c != '\n' && !console_is_terminal())
        take_line_break(c);
    return c;
}
