// Whether a journal's entry describes a file as it is: its header in one of
// the entry's three forms (original, marked, target), its size, and each
// 512-byte unit of its samples original or converted by the entry's
// fingerprints. The census and the recovery judge files by it.
#ifndef ENTRYFIT_H
#define ENTRYFIT_H

#include <cstdint>

#include "adfils.h"
#include "fileio.h"
#include "journal.h"

// A file's header and size, as read from it.
struct Seen {
    bool ok = false;     // header and size could be read
    bool marked = false; // the in-progress mark
    unsigned char now[adh_size] = {};
    std::int64_t size = 0;
};

Seen seen_of(filehandle f);

// True for the in-progress mark toward either coding.
bool is_mark(std::int16_t ictln);
bool header_marked(const unsigned char *header);

enum class Form { original, marked, target, none };

// Which of the entry's three forms the header `now` is: with its coding put
// back to the original it must be the recorded header.
Form form_of(const EntrySummary &e, const unsigned char *now);

// The entry could describe a file with header `now` and this size: a header
// a conversion could start from (its length the entry's, fitting the
// recorded size), the file's size, and the header in one of its three forms.
bool fits(const EntrySummary &e, const unsigned char *now, std::int64_t size);

// The fingerprint of the original header that an entry fitting the marked
// header `now` must have recorded (its coding put back by the mark's target).
std::uint64_t marked_original_hash(const unsigned char *now);

struct Units {
    std::int64_t original = 0, converted = 0, torn = 0;
    bool io_ok = true;
    bool covers = true; // the records cover exactly the sample area
};

// Judges every unit of the samples of f (open) against entry e of the
// journal open as j; with restore, writes each converted one back as it
// was. A unit in neither state is never written.
Units count_units(const JournalEntry &e, filehandle f, filehandle j, bool restore);

// Every unit of f either state, and the records cover its samples: the
// entry can put f back.
inline bool restorable(const Units &u) { return u.io_ok && u.covers && u.torn == 0; }

#endif
