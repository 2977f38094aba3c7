// The console: standard descriptors, keys from standard input, and the
// terminating signals held while a file is being changed.
#ifndef CONSOLE_H
#define CONSOLE_H

// Called first in main. Makes sure standard input, output and error are
// open, sets the buffering of standard output (none on a terminal), puts a
// terminal on standard input into single-key mode without echo, and arranges
// for the terminal's own settings to come back on every way out. May replace
// argc and argv with the command line in UTF-8.
void console_start(int &argc, char **&argv);

// One character from standard input, or -1 at end of input.
int console_getkey();

// True if a character can be read at once; false at end of input.
bool console_keywaiting();

// Terminating signals (interrupt, hang-up, broken pipe ...) are held from
// hold_signals until release_signals; one that arrived meanwhile then ends
// the program by its own default action, after standard output is flushed
// and the terminal restored.
void hold_signals();
void release_signals();

// True if a held signal (or Ctrl-C) is waiting: the file in hand should be
// brought to an end (finished or undone) at the next chunk.
bool stop_requested();

#endif
