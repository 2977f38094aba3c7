#include "console.h"

#include "console_platform.h"
#include "output.h"

// Bytes read ahead to see whether they were waiting, not yet handed out:
// standard input is the process's, read by every run of it.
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

// The next byte of standard input: one read ahead by console_peek first.
static int input_next_byte()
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

int console_getkey()
{
    int c;
    return input_console_key(&c) ? c : input_next_byte();
}

bool console_keywaiting()
{
    bool waiting;
    return input_console_waiting(&waiting) ? waiting : console_peek(0) >= 0;
}

int console_answer()
{
    output_flush();
    int c = console_getkey();
    if (c >= 0 && c != '\n' && !console_is_terminal())
        take_line_break(c);
    return c;
}
