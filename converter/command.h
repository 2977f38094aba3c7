// A command line of signflip, read (command.cpp), and the whole run it asks
// for (run.cpp).
#ifndef COMMAND_H
#define COMMAND_H

#include <string>
#include <vector>

#include "run.h"

// What a command line asks of a run.
struct Command {
    PRMS switches = {};                 // its switches (for an undo: yes, and list if given)
    const char *log_name = nullptr;     // --log=FILE
    const char *undo_name = nullptr;    // --undo=FILE
    std::vector<const char *> patterns; // the patterns in their order (none for an undo)
};

// Reads argv into *c, saying what is wrong with it (the usage after a bad
// switch), or --help's text. Returns -1 if the run goes on, else the status
// it ends with: 0 after --help or --version, 1 for a bad command line. The
// banner is said before.
int read_command(int argc, char **argv, Command *c);

// Once per process, before its first run, and while the process has no
// other thread: the table of open files grown for the batches, and the
// searches' look-ups shared on the worker pool (the console is set up
// before, console_start).
void process_start();

// One whole run of the program from its argument vector, as main runs it:
// the banner, the command line read, each pattern's entries (or the
// undo's), the record, the account; returns the exit status. Its output
// goes to *captured instead of standard output where captured is given.
int run_command(int argc, char **argv, std::string *captured = nullptr);

#endif
