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

// Opens name for appending, creating it if it is not there: false, with
// nothing written, if its last component is a link, if it is not a regular
// file or if another user owns it.
bool log_open_append(const char *name, loghandle *h);

// What log_open_read made of a name.
enum class LogOpen {
    ok,
    cannot_open, // no entry there, or one the caller may not read
    refused,     // a link at its last component, no regular file, or not
                 // the caller's or the superuser's (Administrators, LocalSystem)
};

// Opens name for reading: ok only if it is a regular file, reached without
// a link at its last component, owned by the caller or the superuser.
LogOpen log_open_read(const char *name, loghandle *h);

// Every byte of an open log; false on a read error.
bool log_read_all(loghandle h, std::string *bytes);

// n bytes at the end of the log, all or false. Safe in a signal handler.
bool log_write(loghandle h, const char *p, std::size_t n);
// The log's data on stable storage.
bool log_flush(loghandle h);
// False if the close reports an error.
bool log_close(loghandle h);

// The modification time of an open recording, in the platform's units
// (nanoseconds since 1970 on POSIX, 100 ns since 1601 on Windows).
bool file_mtime(filehandle h, std::int64_t *t);

// The absolute path of what path reaches (links followed on POSIX).
bool absolute_path(const char *path, std::string *abs);

// The working folder, absolute.
bool current_folder(std::string *folder);

long process_id();

#endif
