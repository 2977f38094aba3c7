// The platform half of the output layer (output_posix.cpp, output_win.cpp),
// for output.cpp alone.
#ifndef OUTPUT_PLATFORM_H
#define OUTPUT_PLATFORM_H

#include <cstddef>

// True if standard output is a terminal or console: messages go out at once.
bool out_is_terminal();

// Writes up to n bytes to standard output; returns how many it took, 0 if
// it can take none now without waiting (only when wait is false), -1 on a
// failure. With wait, it waits until it takes some.
long out_write(const char *p, std::size_t n, bool wait);

// In no-wait mode, after a write that took nothing: waits a little while
// (at most some tens of milliseconds) for standard output to have room;
// false where it cannot be waited for at all.
bool out_wait_room();

// A no-wait period begins: finds how to write to standard output as it is
// now without waiting.
void out_begin_no_wait();

// Async-signal-safe: writes what standard output takes at once, without
// waiting (a terminal stopped with Ctrl-S takes none), and drops the rest.
// Returns how many bytes it took.
std::size_t out_write_now(const char *p, std::size_t n);

// Whether the terminal of standard output can show a status line below
// the texts (out_status_frame).
bool out_status_possible();

// The bytes, in buf (up to cap), that draw the status line text[0, n) on
// the row below the cursor's, in place of the one there, the cursor left
// where it is; with text null, that erase it. 0 where none can be drawn.
std::size_t out_status_frame(char *buf, std::size_t cap, const char *text, std::size_t n);

// The terminal's width in columns, 0 if unknown.
std::size_t out_columns();

// Async-signal-safe (on Windows: from the console's control handler): the
// status line erased, straight on the terminal, without waiting.
void out_status_erase_now();

// The one text for standard error; a line feed follows where standard error
// is a terminal (a console).
void out_report_failure();

void out_start();
// The end of a run: everything written reaches its target (where a thread
// carries it there); false if a write failed on the way.
bool out_finish();
// The way out after a signal: as out_finish, without waiting for long.
void out_end_now();

#endif
