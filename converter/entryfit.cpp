/*
 * Decides whether a file belongs to a journal entry and what state its samples are in. form_of and
 * fits judge by header and size alone. count_units then walks the samples chunk by chunk in step
 * with the journal's fingerprints, sorts each unit as original, converted or torn, and on request
 * writes the converted ones back.
 */
#include "entryfit.h"

#include <cstring>

#include "fingerprint.h"
#include "header.h"
#include "pool.h"
#include "samples.h"

static bool read_all(filehandle h, std::int64_t at, void *buf, std::size_t n)
{
    return fileops->read_at(h, at, buf, n) == n;
}

bool is_mark(std::int16_t ictln) { return ictln == coding_mark + coding_2s || ictln == coding_mark + coding_offset; }

bool header_marked(const unsigned char *header)
{
    ADH adh;
    adh_decode(header, &adh);
    return is_mark(adh.ictln);
}

Seen seen_of(filehandle f)
{
    Seen s;
    s.ok = read_all(f, 0, s.now, adh_size) && fileops->size(f, &s.size);
    s.marked = s.ok && header_marked(s.now);
    return s;
}

// The coding an entry converts from, by its delta; -1 for no delta a run writes.
static int original_coding(std::uint16_t delta)
{
    return delta == delta_to(coding_offset) ? coding_2s : delta == delta_to(coding_2s) ? coding_offset : -1;
}

Form form_of(const EntrySummary &e, const unsigned char *now)
{
    int from = original_coding(e.delta);
    if (from < 0)
        return Form::none;
    ADH adh;
    adh_decode(now, &adh);
    std::int16_t target = other_coding(from), was = adh.ictln;
    Form form = was == from ? Form::original
                : was == target ? Form::target
                : was == coding_mark + target ? Form::marked : Form::none;
    // With the original coding put back, the header must hash to raw_hash, so a header that
    // differs in another encoded field is Form::none even when its coding fits.
    adh.ictln = std::int16_t(from);
    unsigned char raw[adh_size];
    adh_encode(&adh, raw);
    return form != Form::none && fingerprint(raw, adh_size) == e.raw_hash ? form : Form::none;
}

bool fits(const EntrySummary &e, const unsigned char *now, std::int64_t size)
{
    if (form_of(e, now) == Form::none || e.size != size || e.lenpnt < 0)
        return false;
    ADH adh;
    adh_decode(now, &adh);
    // The file may be longer than its samples need, never shorter; with no samples the area is not
    // checked.
    return adh.bpack == 'N' && adh.lenpnt == e.lenpnt && (e.lenpnt == 0 || e.size >= sample_offset + area_bytes(e.lenpnt));
}

std::uint64_t marked_original_hash(const unsigned char *now)
{
    ADH adh;
    adh_decode(now, &adh);
    // Meaningful only for a marked header: any value but the mark toward coding_offset ends up as
    // coding_offset.
    adh.ictln = adh.ictln - coding_mark == coding_offset ? coding_2s : coding_offset;
    unsigned char raw[adh_size];
    adh_encode(&adh, raw);
    return fingerprint(raw, adh_size);
}

Units count_units(const JournalEntry &e, filehandle f, filehandle j, bool restore)
{
    Units c;
    PrintReader p;
    prints_begin(&p, j, e);
    std::int64_t area = area_bytes(e.lenpnt);
    std::uint16_t back = std::uint16_t(-e.delta);
    unsigned char unit[unit_bytes];
    unsigned char *buf = pool_buffer(0, chunk_bytes); // the main thread's: a census never runs on the pool
    for (std::int64_t done = 0; done < area && c.io_ok && c.covers;) {
        std::size_t n = std::size_t(area - done < std::int64_t(chunk_bytes) ? area - done : chunk_bytes);
        if (!read_all(f, sample_offset + done, buf, n)) {
            c.io_ok = false;
            break;
        }
        bool changed = false;
        for (std::size_t at = 0; at < n; at += unit_bytes) {
            std::size_t len = n - at < unit_bytes ? n - at : unit_bytes;
            std::uint64_t fp;
            if (!prints_next(&p, &fp)) {
                c.covers = false;
                break;
            }
            // Tested as it stands first, so a unit the conversion never reached is counted and
            // left alone.
            if (fingerprint(buf + at, len) == fp) {
                c.original++;
                continue;
            }
            // The delta comes off in a copy, so a torn unit stays in buf as it was read.
            std::memcpy(unit, buf + at, len);
            add_words(unit, len / 2, back);
            if (fingerprint(unit, len) != fp) {
                c.torn++;
                continue;
            }
            c.converted++;
            if (restore) {
                std::memcpy(buf + at, unit, len);
                changed = true;
            }
        }
        // One write covers the whole chunk, unchanged units included. If the prints run out inside
        // a chunk, nothing of that chunk is written, though earlier chunks may already be.
        if (changed && c.io_ok && c.covers)
            c.io_ok = fileops->write_at(f, sample_offset + done, buf, n) == n;
        done += std::int64_t(n);
    }
    std::uint64_t extra;
    // A print left over means the entry describes more units than the file's area holds, so it
    // does not cover this file.
    if (c.covers && c.io_ok && prints_next(&p, &extra))
        c.covers = false;
    return c;
}
