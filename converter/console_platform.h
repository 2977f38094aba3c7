// The platform halves of standard input (console_posix.cpp,
// console_win.cpp), for console.cpp alone.
#ifndef CONSOLE_PLATFORM_H
#define CONSOLE_PLATFORM_H

// One byte of standard input, waiting for it; -1 once the input has ended
// (or a read failed), and from then on.
int input_read_byte();

// True if a byte of standard input can be read without waiting.
bool input_byte_ready();

// Forgets that the input had ended.
void input_forget();

// Where the platform takes keys itself (the Windows console, whose input
// is events, not bytes): the next key in *c (-1 at the end), or whether one
// is waiting in *waiting, and true; false where standard input is read byte
// by byte.
bool input_console_key(int *c);
bool input_console_waiting(bool *waiting);

#endif
