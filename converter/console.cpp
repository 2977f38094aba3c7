#include "console.h"

#include "output.h"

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
