// The platform halves of standard input (console_posix.cpp,
// console_win.cpp), for console.cpp alone.
#ifndef CONSOLE_PLATFORM_H
#define CONSOLE_PLATFORM_H

// One byte of standard input, waiting for it; -1 once the input has ended
// (or a read failed), and from then on.
int input_read_byte();

// True if a byte of standard input can be read without waiting.
bool input_byte_ready();

// Runs every cleanup given to at_fatal_signal, in order, then the line feed
// that ends the output on a terminal (output_end_line_now); safe in a handler.
void run_fatal_cleanups();

// Forgets that the input had ended.
void input_forget();

// The next byte of standard input: one read ahead by console_peek first.
int input_next_byte();

#endif
