// Everything the program says goes through here, to standard output.
#ifndef OUTPUT_H
#define OUTPUT_H

#include <cstddef>
#include <string>

#if defined(__GNUC__)
#define SAY_FORMAT __attribute__((format(printf, 1, 2)))
#define NOTE_FORMAT __attribute__((format(printf, 2, 3)))
#else
#define SAY_FORMAT
#define NOTE_FORMAT
#endif

// A message (a printf format and its arguments).
void say(const char *format, ...) SAY_FORMAT;
// A message formatted into out, to be said later (a file's texts wait for
// its turn).
void note(std::string &out, const char *format, ...) NOTE_FORMAT;
// Bytes already formatted.
void say_bytes(const char *text, std::size_t n);

// Ordered output of worker threads: what a thread says for lane k of a set
// waits until lanes 0 to k - 1 have ended; the first open lane's texts go
// out at once. Without a lane a thread's texts go straight out.
struct Lanes;
Lanes *lanes_open(std::size_t n);
// What this thread says from now on goes to lane k of l (l null: straight out).
void lanes_enter(Lanes *l, std::size_t k);
// Lane k says no more: the lanes after it go out as far as they have ended.
void lane_end(Lanes *l, std::size_t k);
// Every lane's texts out in order; l is freed.
void lanes_close(Lanes *l);

// Output to a terminal goes out message by message; any other output is
// gathered and written in pieces of whole messages, at most 4096 bytes (one
// atomic pipe write). This writes out what is gathered.
void output_flush();

// In no-wait mode (while a file is being changed, and on the way out after
// a signal) standard output never keeps the run waiting, and loses no text
// but to a stop. What a terminal cannot take at once (a slow reader, Ctrl-S)
// is kept, its progress figures coalesced (the latest figure of a file
// stands for the ones before it); past 1 MiB kept, output_behind says so.
// Any other reader (a pipe, a socket) gets every byte: what it cannot take
// is kept back, up to 1 MiB, and goes first at the next write that may wait
// (or the run's end); past that the write waits for room. Once stop says
// true (a held signal came) a pipe's reader is waited for no longer, and on
// the way out after a signal the rest is dropped. A dropped write is no
// output failure. The shared open file of standard output is left as it
// is; see output_posix.cpp for how a write is kept from waiting.
void output_no_wait(bool on, bool (*stop)() = nullptr);

// True where a terminal has been left more than 1 MiB behind while files
// changed: the caller brings the run to where no file is half converted
// and signals are not held, and there calls output_catch_up, which waits
// until the terminal has taken everything.
bool output_behind();
void output_catch_up();

// The status line of a long run on a terminal (status.h says what it
// shows): text (printable ASCII, no line feed; cut to the terminal's width)
// on the row below the texts, drawn in place of the one shown, at once
// where the terminal has taken everything before it; null or "" erases it.
// While one is set, a text that starts a line erases it first and draws it
// again after. It never waits for the terminal. Nothing on a pipe or a
// file, or on a terminal that cannot draw one (output_status_possible).
void output_status(const char *text);
bool output_status_possible();

// True once a write to standard output has failed (a full disk, a pipe
// closed while SIGPIPE is ignored); nothing more is written after it.
bool output_failed();

// The end of a run, for every return of main: flushes, and after a failed
// write prints "signflip: cannot write to standard output" on standard
// error. Returns the exit status: status, or 2 after a failed write unless
// status is 1. Where standard output (standard error) is a terminal and
// what reached it last is no line feed, one follows, so that the shell's
// prompt starts a line of its own; the status line is erased first. The
// end waits for a terminal to take everything (every file is whole by
// then). Pipes and files get the texts as they are.
int output_finish(int status);

// True if standard output is a terminal (a console on Windows), and the
// output goes there.
bool output_to_terminal();

// From now on every text goes to *into instead of standard output (what is
// gathered goes out first); null: to standard output again. Such output is
// no terminal's, and no write of it fails. A run's output captured, by the
// caller of run_command.
void output_to(std::string *into);

// While into is set, every text this thread says is also appended to it as
// given (the record of an entry keeps what was said of it); nullptr ends
// that. output_captured tells where this thread's texts go now.
void output_capture(std::string *into);
std::string *output_captured();

// Safe in a signal handler: n bytes straight to standard output, past
// what is gathered, without waiting; what cannot go at once is dropped.
// The status line is erased first.
void output_write_now(const char *p, std::size_t n);

// Safe in a signal handler, on the way out after a signal (after the
// cleanups): the line feed of output_finish, without waiting.
void output_end_line_now();

// Text and the digits of v appended to buf[*n] (up to cap), by hand: safe
// in a signal handler.
void put_text(char *buf, std::size_t cap, std::size_t *n, const char *s);
void put_number(char *buf, std::size_t cap, std::size_t *n, long v);

// Called from console_start before anything is said: the platform's setup
// of standard output.
void output_start();

// Called from console_start when standard output was closed as the program
// started, before the null device took its place: the run goes on, and ends
// as after a failed write (output_finish).
void output_closed_at_start();

// Just before the program ends by a signal: what is gathered goes out as far
// as it can without waiting.
void output_end_now();

#endif
