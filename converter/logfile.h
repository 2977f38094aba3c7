// What the record of a run (--log=) and its undo (--undo=) need of the
// platform: the log file itself, a recording's modification time, absolute
// paths and the process id (logfile_posix.cpp, logfile_win.cpp).
#ifndef LOGFILE_H
#define LOGFILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "fileio.h"

using loghandle = std::intptr_t;

// Opens name for appending, creating it if it is not there (*created),
// for its owner alone (POSIX: 0600, less what the umask takes): false, with
// nothing written, if its last component is a link, if it is not a regular
// file or if another user owns it.
bool log_open_append(const char *name, loghandle *h, bool *created);

// A log this run created readable by its owner, and by the group and by
// others as far as `bits` (of 0044) say (POSIX; nothing elsewhere).
// Safe in a signal handler.
bool log_set_readers(loghandle h, std::uint32_t bits);

// The log's length in bytes now. Safe in a signal handler.
bool log_size(loghandle h, std::int64_t *size);

// What log_open_read made of a name.
enum class LogOpen {
    ok,
    cannot_open, // no entry there, or one the caller may not read
    refused,     // a link at its last component, or no regular file
    others,      // another user could have written it (see log_open_read)
};

// Opens name for reading: ok only if it is a regular file, reached without
// a link at its last component, that nobody but its owner could have
// written: owned by the caller or the superuser, writable by neither its
// group nor others, in a folder of the caller's or the superuser's that
// neither its group nor others may write unless it is sticky (POSIX, the
// folder judged by the handle the file is opened through); owned by the
// caller, Administrators or LocalSystem (Windows).
LogOpen log_open_read(const char *name, loghandle *h);

// Every byte of an open log; false on a read error.
bool log_read_all(loghandle h, std::string *bytes);

// n bytes at the end of the log, all or false. Safe in a signal handler.
bool log_write(loghandle h, const char *p, std::size_t n);
// The log's data on stable storage.
bool log_flush(loghandle h);
// False if the close reports an error.
bool log_close(loghandle h);

// The absolute path of what path reaches (links followed on POSIX).
bool absolute_path(const char *path, std::string *abs);

// The working folder, absolute.
bool current_folder(std::string *folder);

long process_id();

#endif
