// The account of a run: what became of each entry it reached. Every entry
// is counted once, in output order (account_entry); the counts end the
// run's output on a terminal.
#ifndef ACCOUNT_H
#define ACCOUNT_H

#include <atomic>
#include <cstddef>

#include "report.h"

// The counts of one run. Read by the handler that ends a run (its
// "stopped" line): lock-free, so safe there.
struct Account {
    std::atomic<long> converted{0}, skipped{0}, refused{0}, listed{0};
    std::atomic<long> reached{0};            // every entry
    std::atomic<long> at_odds{0};            // checked, its samples at odds with its header
    std::atomic<long> to_offset{0}, to_2s{0}; // converted toward each coding
    volatile bool on_terminal = false;       // the counts end the output (a terminal's)
    volatile bool listing = false;           // --list
    volatile bool checking = false;          // --check
    volatile bool going_on = false;          // may say how to go on (see account_start)
};

// Called once the command line is read and the record open, just before
// the first entry: the account is kept when standard output is a terminal.
// A survey with --check (check) also counts the files at odds with their
// header. go_on: a run without -2 or -o that is no undo, whose stop, after
// converting files in one direction only, names the switch that converts
// the rest without converting those back (MSG_GO_ON_2, MSG_GO_ON_O).
void account_start(Account &a, bool list, bool check = false, bool go_on = false);

// One entry reached: counted.
void account_entry(Account &a, const EntryReport &r);

// How many entries so far were checked and found at odds with their
// header (whatever the output): the run's status is 3 for them, unless
// something else makes it 1 or 2.
long account_at_odds(const Account &a);

// The end of a run that was not ended by a signal: on a terminal, the
// counts after at least one entry, or "stopped" if the user aborted (and
// how to go on); the run waits for the terminal to take them (every file is
// whole by then). A signal after it adds nothing.
void account_end(Account &a, bool stopped);

#endif
