// What is done on a signal's way out, before the program ends by it: the
// modules that would leave something behind (a journal being written, the
// record's end line, the account) each give a cleanup, and the console's
// platform half runs them from its handler.
#ifndef FATAL_H
#define FATAL_H

// cleanup runs (once) just before a signal ends the program, held or not:
// it may only make calls that are safe in a signal handler. Up to four are
// kept, run in the order they were first set; setting one again changes
// nothing.
void at_fatal_signal(void (*cleanup)());

// Runs every cleanup in order, then the line feed that ends the output on a
// terminal (output_end_line_now); safe in a handler.
void run_fatal_cleanups();

#endif
