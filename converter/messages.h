// Every text the program prints, once. They are printf formats: %s a path
// (always as printable() shows it) or coding name, %ld a long.
#ifndef MESSAGES_H
#define MESSAGES_H

// The version is the build's, from project() in CMakeLists.txt alone: the
// banner says it, the record names it, the packages are named after it.
#ifndef SIGNFLIP_VERSION
#error "SIGNFLIP_VERSION comes from the build (project(signflip VERSION ...) in CMakeLists.txt)"
#endif
#define MSG_BANNER1 "\n\nSIGNFLIP " SIGNFLIP_VERSION ", change the coding of a .ADF file from 2s complement to"
#define MSG_BANNER2 "\n                        offset binary or vice versa\n"
#define MSG_USAGE                                                     \
    "\n\nUsage: signflip [options] file.adf"                          \
    "\nwhere options are:"                                            \
    "\n\t-2 only convert 2s complement files to offset binary"        \
    "\n\t-o only convert offset binary files to 2s complement"        \
    "\n\t-y yes, don't ask me"                                        \
    "\n\nfile.adf may be a wildcard"
// After the usage, for --help: one line for each long option.
#define MSG_LONG_OPTIONS                                                  \
    "\n\t--list show each file's coding and what a run would do, change nothing" \
    "\n\t--check read every sample word and tell whether they fit the header's coding;" \
    "\n\t\ta conversion refuses a file whose samples do not fit it" \
    "\n\t--keep-time give each converted file back its modification time" \
    "\n\t--jobs=N use N threads, 1 to 64 (default: the CPUs available, at most 8)" \
    "\n\t--shard=K/N take only the files of shard K of N (with -2 or -o)" \
    "\n\t--log=FILE add to FILE a line for the run and one for each file it reaches" \
    "\n\t--undo=FILE convert back the files that the last run in log FILE converted," \
    "\n\t\tif unchanged since; given instead of file.adf, with no switch but --list and --log=" \
    "\n\t--help show this text"                                          \
    "\n\t--version show the banner only"
#define MSG_INVALID_SWITCH "\ninvalid switch %s"
// A long option that takes a value, its "=" left out: the second %s is
// the form to write ("--jobs=N", "--log=FILE", "--undo=FILE", "--shard=K/N").
#define MSG_NEEDS_EQUALS "\ninvalid switch %s (write %s)"
#define MSG_JOBS_RANGE "\n--jobs must be 1 to 64"
#define MSG_BOTH_SWITCHES "\nyou can't have both -o and -2"
#define MSG_SHARD_NEEDS_DIRECTION "\n--shard needs -2 or -o"

#define MSG_NO_MATCH "\nno file matches <%s>"
#define MSG_CANNOT_SEARCH "\ncannot search <%s>"
#define MSG_FOREIGN_LINK "\n<%s> is a link of another user, not followed"
#define MSG_JOURNAL "\n<%s> is a journal of signflip, not processing"
#define MSG_CANNOT_OPEN "\ncannot open file %s"
#define MSG_IN_USE "\n<%s> is in use by another program, not processing"
#define MSG_SEEN "\n<%s> was already converted in this run"
#define MSG_RECOVERED "\n<%s> was left half-converted by an interrupted run; restored"
#define MSG_JOURNAL_MISSING \
    "\n<%s> was left half-converted by an interrupted run and its journal is missing, not processing"
#define MSG_STRANGER "\n<%s> has a journal written by another user, not processing"
#define MSG_INTERRUPTED "\n<%s> was left half-converted by an interrupted run"
#define MSG_UNRESTORABLE "\n<%s> was left half-converted by an interrupted run and cannot be restored"
#define MSG_CHANGED_INTERRUPTED "\n<%s> has changed since its conversion was interrupted; cannot be restored"
#define MSG_READ_ERROR "\n<%s> read error"
#define MSG_PACKED "\n<%s> is packed, not processing"
#define MSG_UNKNOWN_CODING "\n<%s> has unknown coding %ld, not processing"
#define MSG_ALREADY "\n<%s> is already %s"
#define MSG_NEGATIVE "\n<%s> has a negative length, not processing"
#define MSG_SHORTER "\n<%s> is shorter than its header says, not processing"
#define MSG_QUESTION "\n<%s> is %s, convert it to %s? "
#define MSG_ABORT "\nAbort? "
#define MSG_LISTED "\n<%s> is %s, %ld words"
// --check: what the samples say of the header's coding (see check.h).
#define MSG_LISTED_RANGE "\n<%s> is %s, %ld words, samples %ld to %ld"
#define MSG_FIT_OTHER ": they fit %s, not %s"
#define MSG_FIT_NEITHER ": they fit neither coding's 12 bits"
#define MSG_AT_ODDS "\n<%s> has samples that fit %s, not %s; not processing"
#define MSG_AT_ODDS_NEITHER "\n<%s> has samples that fit neither coding's 12 bits; not processing"
#define MSG_ALREADY_FIT "; its samples fit %s"
#define MSG_ALREADY_NEITHER "; its samples fit neither coding's 12 bits"
#define MSG_CHANGED "\n<%s> changed while waiting for an answer, not processing"
#define MSG_TIME_NOT_KEPT "\n<%s> cannot keep its modification time (only its owner or root may set it), not processing"
#define MSG_NO_JOURNAL "\n<%s> is in a folder where no journal can be written, not processing"
#define MSG_NO_ROOM "\n<%s> is on a disk too full for its journal, not processing"
#define MSG_NOT_IN_FOLDER                                                                                      \
    "\n<%s> has a journal entry but is not in its folder; move it back, or remove %s if it is gone for good"

#define MSG_CONVERTING "\nconverting <%s> to %s\n"
#define MSG_HEADER_WRITE "\nwrite error"
#define MSG_READING "\nerror reading <%s>"
#define MSG_WRITING "\nerror writing <%s>"
#define MSG_PROGRESS "\r%ld%%"
#define MSG_DONE "\r100%%"
#define MSG_RESTORED "\n<%s> left unchanged"
#define MSG_DAMAGED "\n<%s> could not be restored and may be damaged"
#define MSG_DAMAGED_RETRY "\n<%s> could not be restored and may be damaged; the next run will try again"

// The account, on a terminal, at the end of a run that reached an entry.
#define MSG_ACCOUNT "\n\nsignflip: %ld converted, %ld skipped, %ld refused\n"
#define MSG_LIST_ACCOUNT "\n\nsignflip: %ld listed, %ld refused\n"
#define MSG_ACCOUNT_STOPPED "\n\nsignflip: stopped; %ld converted, %ld skipped, %ld refused, the rest not reached\n"
#define MSG_LIST_STOPPED "\n\nsignflip: stopped; %ld listed, %ld refused, the rest not reached\n"
#define MSG_CHECK_ACCOUNT "\n\nsignflip: %ld listed, %ld refused, %ld at odds with their header\n"
#define MSG_CHECK_STOPPED \
    "\n\nsignflip: stopped; %ld listed, %ld refused, %ld at odds with their header, the rest not reached\n"

// After the stopped account, on a terminal, of a run without -2 or -o
// that converted files in one direction only: the switch that converts
// the rest and leaves those alone.
#define MSG_GO_ON_2                                                      \
    "signflip: run again with -2 to convert the rest; without -2 or -o\n" \
    "          the files converted here would be converted back\n"
#define MSG_GO_ON_O                                                      \
    "signflip: run again with -o to convert the rest; without -2 or -o\n" \
    "          the files converted here would be converted back\n"

// The status line of a long run on a terminal (status.h), below the texts;
// no line feed. Its amounts are formatted with MSG_AMOUNT (one decimal
// below ten of a unit) and MSG_AMOUNT_WHOLE, in the units of MSG_UNITS
// (powers of 1000), its times with MSG_TIME (minutes and seconds) or
// MSG_TIME_HOURS.
#define MSG_STATUS "%ld of %ld files, %s of %s, %s/s, %s left"
#define MSG_STATUS_NO_RATE "%ld of %ld files, %s of %s"
#define MSG_STATUS_DISK "waiting for the disk: %s to go"
#define MSG_AMOUNT "%ld.%ld %s"
#define MSG_AMOUNT_WHOLE "%ld %s"
#define MSG_UNITS {"kB", "MB", "GB", "TB", "PB"}
#define MSG_TIME "%ld:%02ld"
#define MSG_TIME_HOURS "%ld:%02ld:%02ld"

// The record (--log=) and the undo (--undo=).
#define MSG_CANNOT_OPEN_LOG "\ncannot open log %s"
#define MSG_LOG_WRITE "\ncannot write to log %s"
#define MSG_NOT_A_LOG "\n%s is not a log of signflip"
#define MSG_LOG_OTHERS "\n%s could be written by another user; not undoing"
#define MSG_CHANGED_SINCE "\n<%s> changed since it was converted, not undone"

// The one text on standard error, at the end of a run whose output failed.
#define MSG_OUTPUT_FAILED "signflip: cannot write to standard output"

#endif
