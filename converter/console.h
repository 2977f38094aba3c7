// The console: standard descriptors, keys from standard input, and the
// terminating signals held while a file is being changed.
#ifndef CONSOLE_H
#define CONSOLE_H

#include <cstddef>

#include "fatal.h"

// Called first in main. Makes sure standard input, output and error are
// open, sets up standard output (output_start), puts a terminal on standard
// input into single-key mode without echo, and arranges for the terminal's
// own settings to come back on every way out. May replace argc and argv
// with the command line in UTF-8.
void console_start(int &argc, char **&argv);

// The answer to a question or to "Abort?": standard output is flushed
// first, so that the question shows. Where standard input is no terminal,
// a line break (LF, or CR LF) right after the answer goes with it, if it is
// there already: so a file or pipe of one answer per line answers each
// question once. Returns the key, or -1 at end of input.
int console_answer();

// One character from standard input, or -1 at end of input (the key thrown
// away before "Abort?").
int console_getkey();

// True if a character can be read at once; false at end of input.
bool console_keywaiting();

// Every signal that another process or the system can send to end the
// program (interrupt, termination, hang-up, broken pipe, the user, alarm,
// profiling and CPU-limit signals, the real-time signals ...) is held from
// hold_signals until release_signals, and standard output is in no-wait
// mode meanwhile (output_no_wait). One that arrived meanwhile then ends the
// program by its own default action, after what is gathered for standard
// output has gone out as far as it can without waiting and the terminal is
// restored. Signals ignored at the start stay ignored. On Windows: Ctrl-C,
// Ctrl-Break and the closing of the console. Holds nest: only the release
// of the outermost one lets signals through.
void hold_signals();
void release_signals();


// While the cleanups run: the name of the signal that ends the program
// ("SIGINT"; on Windows "CTRL_C_EVENT" ...) and the status the program's
// parent will see for it (128 + the signal's number as a shell shows it;
// STATUS_CONTROL_C_EXIT). Safe in a signal handler.
const char *fatal_signal_name();
long fatal_signal_status();

// For a worker thread, at its start: every signal that hold_signals holds
// stays blocked in it for good, so that only the main thread takes them.
void block_held_signals();

// True if a held signal (or Ctrl-C) is waiting: the file in hand should be
// brought to an end (finished or undone) at the next chunk, and then
// release_signals called.
bool stop_requested();

// Forgets what was read of standard input, its end included (for a fresh
// run in-process, after standard input was replaced).
void console_forget();

// The platform's half of console_answer.
// True if keys come from a terminal (console), where every key counts.
bool console_is_terminal();
// The i-th key (0 or 1) that can be read at once, without taking it; -1 if
// none is there yet, or at end of input.
int console_peek(std::size_t i);

#endif
